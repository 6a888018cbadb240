// The locks on a set's folders, taken together: each folder once, in an
// order every set follows, all of them or none. See folder_lock.h.
#include "safe_write/folder_lock.h"

#include "safe_write/temp_file.h"

namespace safe_write {

void open_folders(const safe_set *set, set_folders *f) {
  f->count = 0;
  name_info seen[kSafeMaxOutputs];
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->direct)
      continue;
    size_t len = own_start(o->path);
    std::string folder = len == 0 ? "." : std::string(o->path, len);
    name_info info;
    if (look_at(folder.c_str(), &info) != 0 || !info.exists)
      continue;
    bool known = false;
    for (size_t k = 0; k < f->count; ++k)
      known = known || same_file(&seen[k], &info);
    if (known)
      continue;
    // Taken in the order of the folders' identities: two sets never wait
    // for each other.
    size_t at = f->count;
    while (at > 0 && (seen[at - 1].device > info.device ||
                      (seen[at - 1].device == info.device && seen[at - 1].inode > info.inode))) {
      seen[at] = seen[at - 1];
      f->locks[at] = f->locks[at - 1];
      f->paths[at] = f->paths[at - 1];
      --at;
    }
    seen[at] = info;
    f->locks[at] = make_folder_lock(folder.c_str(), &info);
    f->paths[at] = folder;
    ++f->count;
  }
}

bool lock_folders(set_folders *f, bool exclusive) {
  for (size_t k = 0; k < f->count; ++k) {
    if (take_folder_lock(&f->locks[k], exclusive))
      continue;
    while (k-- > 0)
      drop_folder_lock(&f->locks[k]);
    return false;
  }
  return true;
}

void unlock_folders(set_folders *f) {
  for (size_t k = f->count; k-- > 0;)
    drop_folder_lock(&f->locks[k]);
}

} // namespace safe_write
