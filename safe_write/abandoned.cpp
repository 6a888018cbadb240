// Removing abandoned hidden files: those of krelby's naming for a set's
// names, whose writer's lock can be taken. See abandoned.h.
#include "safe_write/abandoned.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "safe_write/platform.h"
#include "safe_write/temp_file.h"

namespace safe_write {

namespace {

// Hidden files of krelby's naming in one folder, listed once per process:
// those of a writer alive at the time are passed over by their lock when
// removed, and any made later belong to writers still alive then.
struct folder_listing {
  uint64_t device, inode; // the folder's identity
  std::vector<std::string> names;
};
std::mutex g_listing_lock;
std::vector<folder_listing> g_listings;

} // namespace

void remove_abandoned(const safe_set *set, const set_folders *f, size_t k) {
  const folder_lock *lock = &f->locks[k];
  if (lock->fd < 0)
    return;
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> hold(g_listing_lock);
    folder_listing *l = nullptr;
    for (folder_listing &seen : g_listings)
      if (seen.device == lock->device && seen.inode == lock->inode)
        l = &seen;
    if (!l) {
      g_listings.push_back(folder_listing{lock->device, lock->inode, {}});
      l = &g_listings.back();
      list_hidden(lock->fd, lock->path, kTempMarker, &l->names);
    }
    for (size_t i = 0; i < set->count; ++i) {
      const safe_output *o = &set->outputs[i];
      size_t len = own_start(o->path);
      name_info folder;
      if (o->direct || o->folder_fd < 0 ||
          look_at_folder(o->folder_fd, len == 0 ? "." : std::string(o->path, len).c_str(),
                         &folder) != 0 ||
          folder.device != lock->device || folder.inode != lock->inode)
        continue;
      std::string prefix = temp_prefix(o->path + len);
      auto mine = [&](const std::string &n) { return is_temp_of(n, prefix); };
      for (const std::string &n : l->names)
        if (mine(n))
          candidates.push_back(n);
      l->names.erase(std::remove_if(l->names.begin(), l->names.end(), mine), l->names.end());
    }
  }
  for (const std::string &n : candidates)
    remove_if_abandoned(lock->fd, lock->path, n.c_str());
}

} // namespace safe_write
