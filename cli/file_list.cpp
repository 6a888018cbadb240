// Lists of source paths for --files-from, read a line (or a NUL-ended entry)
// at a time.
#include "cli/file_list.h"

#include <cerrno>
#include <climits>

size_t list_entry_limit() {
#ifdef PATH_MAX
  return PATH_MAX - 1;
#else
  return 4095;
#endif
}

list_result read_list(list_reader *r, std::FILE *f, std::vector<std::string> *paths) {
  const size_t limit = list_entry_limit();
  const int end_char = r->null_ends ? '\0' : '\n';
  std::string entry;
  r->line = 1;
  bool ended = false; // an entry's end was read
  for (;;) {
    int c = std::fgetc(f);
    // A list of NUL-ended entries without a NUL: one path a line, most likely.
    if (c == EOF && r->null_ends && !ended && !entry.empty() && !std::ferror(f))
      return kListNoNul;
    ended = ended || c == end_char;
    if (c == EOF || c == end_char) {
      if (!r->null_ends && !entry.empty() && entry.back() == '\r')
        entry.pop_back();
      if (!entry.empty()) {
        bool fresh = r->seen.insert(entry).second;
        paths->push_back(entry);
        if (!fresh)
          return kListRepeat;
      }
      if (c == EOF)
        return std::ferror(f) ? kListReadFailed : kListOk;
      entry.clear();
      ++r->line;
      continue;
    }
    if (c == '\0')
      return kListNulByte;
    // At the limit, only a CR that ends the line may follow.
    if (entry.size() >= limit && (r->null_ends || c != '\r' || entry.size() > limit))
      return kListTooLong;
    entry += static_cast<char>(c);
  }
}
