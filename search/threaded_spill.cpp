// The threaded optimal encoder's undecided paths on the temporary file:
// the bits of each path past the memory budget, then whole segments, so
// that a stretch that stays undecided for a whole file keeps memory flat.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "search/threaded_parts.h"

namespace dpcm_par {

// Keeps the errno of the file's first failure for the caller's thread (the
// failure may come on the coordinating thread); false. Under file_lock.
static bool file_failed(dpcm_par_work *w) {
  if (w->io_error == 0)
    w->io_error = errno != 0 ? errno : EIO;
  return false;
}

// Appends bytes to the temporary file (made when first needed); *at gets
// where they start. Offsets are 64-bit: the file passes 2 GiB on long runs.
static bool file_append(dpcm_par_work *w, const void *data, size_t bytes, int64_t *at) {
  std::lock_guard<std::mutex> hold(w->file_lock);
  if (w->spill == nullptr) {
    errno = 0;
    w->spill = dpcm_open_spill(&w->spill_maker);
    if (w->spill == nullptr)
      return file_failed(w);
  }
  errno = 0;
  if (fseeko(w->spill, 0, SEEK_END) != 0)
    return file_failed(w);
  off_t end = ftello(w->spill);
  if (end < 0 || std::fwrite(data, 1, bytes, w->spill) != bytes)
    return file_failed(w);
  *at = static_cast<int64_t>(end);
  return true;
}

static bool file_read(dpcm_par_work *w, int64_t at, void *data, size_t bytes) {
  std::lock_guard<std::mutex> hold(w->file_lock);
  errno = 0;
  if (w->spill == nullptr || fseeko(w->spill, static_cast<off_t>(at), SEEK_SET) != 0 ||
      std::fread(data, 1, bytes, w->spill) != bytes)
    return file_failed(w);
  return true;
}

bool par_spill_bits(dpcm_par_work *w, path *p) {
  if (!file_append(w, p->bits.data(), p->bits.size() * sizeof(uint64_t), &p->record))
    return false;
  std::vector<uint64_t>().swap(p->bits);
  return true;
}

bool par_spill_path(dpcm_par_work *w, path *p) {
  size_t bytes = p->bits.size() * sizeof(uint64_t);
  if (!par_spill_bits(w, p))
    return false;
  w->undecided_bytes -= bytes;
  return true;
}

bool par_load_path(dpcm_par_work *w, path *p, size_t steps) {
  if (p->record < 0)
    return true;
  p->bits.resize((steps + 63) / 64);
  if (!file_read(w, p->record, p->bits.data(), p->bits.size() * sizeof(uint64_t)))
    return false;
  p->record = -1;
  return true;
}

// The level index all of a segment's paths start from, or -1.
int32_t par_one_start_of(const std::vector<path> &ps) {
  bool one =
      std::all_of(ps.begin(), ps.end(), [&](const path &p) { return p.start == ps.front().start; });
  return one && !ps.empty() ? ps.front().start : -1;
}

// Moves the oldest undecided segments past kWaitingInMemory to the file,
// while their paths' bits are all there already.
bool par_file_oldest(dpcm_optimal_parallel *enc) {
  dpcm_par_work *w = enc->work;
  while (w->undecided.size() > kWaitingInMemory) {
    waiting &wt = w->undecided.front();
    if (!std::all_of(wt.paths.begin(), wt.paths.end(), [](const path &p) { return p.record >= 0; }))
      return true;
    std::vector<filed_path> entries;
    for (const path &p : wt.paths)
      entries.push_back({p.end, p.start, p.record});
    filed_waiting f;
    f.steps = wt.steps;
    f.count = static_cast<int32_t>(entries.size());
    f.one_start = par_one_start_of(wt.paths);
    if (!file_append(w, entries.data(), entries.size() * sizeof(filed_path), &f.offset))
      return false;
    w->filed.push_back(f);
    w->undecided.pop_front();
    ++enc->filed_segments;
  }
  return true;
}

// The paths of undecided segment k (the filed ones first): in memory, or
// read back from the file into *scratch.
const std::vector<path> *par_waiting_paths(dpcm_par_work *w, size_t k, std::vector<path> *scratch) {
  if (k >= w->filed.size())
    return &w->undecided[k - w->filed.size()].paths;
  const filed_waiting &f = w->filed[k];
  std::vector<filed_path> entries(static_cast<size_t>(f.count));
  if (!file_read(w, f.offset, entries.data(), entries.size() * sizeof(filed_path)))
    return nullptr;
  scratch->clear();
  for (const filed_path &e : entries)
    scratch->push_back({e.end, e.start, e.record, {}});
  return scratch;
}

} // namespace dpcm_par
