// The optimal encoder on several threads.
//
// Notation. C_t(l) is the cost of the best path from the start level to
// level l after step t: the vector the single search carries. One step
// with aim A maps a cost vector u to F(u)(l) = min(u(l-1), u(l+1)) + e(l, A)
// (a bound stands in for the missing neighbour), so F(min(u, v)) =
// min(F(u), F(v)) and F(c + u) = c + F(u) for a constant c. The search's
// decisions at a step depend only on differences of u between levels, so a
// search started from C_s + c makes the same decisions as the single
// search, bit for bit, ties included.
//
// Seams. A window holds one segment per thread. The costs at the first
// segment's start are known exactly (the stream's start, or the last
// window's end), so its end costs come from one search of it. For every
// other segment but the last they are found as follows. The segment is
// searched twice, side by side with the others, from two guesses: W, the
// costs after searching the 2048 steps before the segment from all levels
// alike, plus P on the levels of odd index (Y0) or of even index (Y1);
// their costs are kept at checkpoints 64, 128, 256, ... and at the end.
// Then, one segment after the other, the exact costs X are carried from
// the segment's start: at each checkpoint t, with a0 = max_l (X_t - Y0_t)
// and a1 = max_l (X_t - Y1_t), if X_t = min(a0 + Y0_t, a1 + Y1_t) at every
// level, the rule above gives X_u = min(a0 + Y0_u, a1 + Y1_u) at every
// later step u, in particular at the segment's end, and the carrying
// stops. The test is exact (64-bit integers), so the seam costs are exact
// whatever P and whatever the guesses: a bad guess only makes the carrying
// run longer, at worst through the whole segment. Why two guesses and not
// one: a path keeps the parity of level plus step except where it stays at
// a bound, so paths of the two parities mix only at the bounds, which
// quiet sound never reaches. The costs of the two parities then stay apart
// by an amount set long ago, which one guess cannot know; a guess per
// parity, with P beyond any such amount, holds both, and the carrying
// typically stops at the first checkpoints, once the paths of each parity
// have met.
//
// The same parity rule is why the segments are not joined where the best
// paths of overlapping searches meet: a search exact from its start
// decides a step once the survivors of all levels after it have met, and
// survivors of the two parities meet only at a bound, so in quiet sound no
// overlap of any length would decide the seam. Exact costs at the seams
// and the trace back below need no overlap at all.
//
// Levels. With exact costs at its start, each segment is searched again,
// side by side, keeping its decisions, which are then the single search's.
// The single search's levels are its trace back from the last level (the
// end level, or the highest of the least costly) through all decisions.
// Tracing back all levels at a segment's end to its start gives the set of
// levels its survivors start from: typically two (one per parity). The
// segment before needs paths only from those levels, one trace each.
// Those paths wait, segment by segment, until a segment's paths all start
// from one level: then the trace back from any later level passes there,
// and every segment before it is decided, each by the path that ends where
// the next decided one starts. At the end of the stream the last level is
// known and all is decided. The result is the single search's trace back,
// exactly, so the levels do not depend on the number of threads.
#include "search/threaded.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "search/forward_kernel.h"
#include "search/threaded_parts.h"
#include "search/optimal_parts.h"

using namespace dpcm_par;

namespace {


void take_tasks(dpcm_par_work *w, int32_t thread) {
  for (size_t t; (t = w->next_task.fetch_add(1)) < w->task_count;) {
    try {
      w->job(t, thread);
    } catch (const std::bad_alloc &) { // told to the caller of run_tasks, once all are done
      w->task_failed = true;
    }
  }
}

void thread_main(dpcm_par_work *w, int32_t thread) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->wake.wait(hold, [&] { return w->quit || w->generation != seen; });
      if (w->quit)
        return;
      seen = w->generation;
    }
    take_tasks(w, thread);
    std::lock_guard<std::mutex> hold(w->lock);
    if (--w->busy == 0)
      w->done.notify_one();
  }
}

// Runs count tasks on all threads, the caller's among them, and waits.
void run_tasks(dpcm_par_work *w, size_t count, std::function<void(size_t, int32_t)> job) {
  if (count == 0)
    return;
  if (w->threads.empty() || count == 1) {
    for (size_t t = 0; t < count; ++t)
      job(t, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->job = std::move(job);
    w->task_count = count;
    w->next_task = 0;
    w->busy = static_cast<int32_t>(w->threads.size());
    ++w->generation;
  }
  w->wake.notify_all();
  take_tasks(w, 0);
  std::unique_lock<std::mutex> hold(w->lock);
  w->done.wait(hold, [&] { return w->busy == 0; });
  if (w->task_failed.exchange(false))
    throw std::bad_alloc();
}

// The status is set by the coordinating thread and read by the caller's;
// a failure of the temporary file brings the errno it kept.
void fail(dpcm_optimal_parallel *enc, int status) {
  dpcm_par_work *w = enc->work;
  int error = 0;
  if (status == kOptIoFailed) {
    std::lock_guard<std::mutex> hold(w->file_lock);
    error = w->io_error;
  }
  std::lock_guard<std::mutex> hold(w->lock);
  if (enc->status == kOptOk) {
    enc->status = status;
    enc->error_number = error;
  }
}

int status_of(dpcm_optimal_parallel *enc) {
  std::lock_guard<std::mutex> hold(enc->work->lock);
  return enc->status;
}

// Search from the guess of one parity: costs at the checkpoints and the end.
// The guess is the costs after a short search of the steps before the
// segment from all levels alike, which gives the levels of each parity
// their right costs relative to each other, with P added on the other
// parity.
void run_guess(dpcm_optimal_parallel *enc, segment *g, int32_t parity, dpcm_optimal *s) {
  dpcm_par_work *w = enc->work;
  int64_t from[kOptMaxLevels];
  std::fill(from, from + enc->levels, 0);
  dpcm_opt_set_costs(s, from);
  size_t lead = std::min(kGuessLead, g->first);
  dpcm_opt_forward(s, w->aims.data() + g->first - lead, lead, nullptr);
  dpcm_opt_get_costs(s, from);
  for (int32_t l = 0; l < enc->levels; ++l)
    if ((l & 1) != parity)
      from[l] += kParityPenalty;
  dpcm_opt_set_costs(s, from);
  const int32_t *aims = w->aims.data() + g->first;
  size_t done = 0;
  for (int32_t c = 0; c < g->checkpoints; ++c) {
    dpcm_opt_forward(s, aims + done, g->at[c] - done, nullptr);
    done = g->at[c];
    dpcm_opt_get_costs(s, g->guess_at[parity][c]);
  }
  dpcm_opt_forward(s, aims + done, g->steps - done, nullptr);
  dpcm_opt_get_costs(s, g->guess_end[parity]);
}

// Whether x = min(a0 + y0, a1 + y1) for some a0, a1; then *a0, *a1 hold them.
bool spanned(const int64_t *x, const int64_t *y0, const int64_t *y1, int32_t levels, int64_t *a0,
             int64_t *a1) {
  int64_t m0 = INT64_MIN, m1 = INT64_MIN;
  for (int32_t l = 0; l < levels; ++l) {
    m0 = std::max(m0, x[l] - y0[l]);
    m1 = std::max(m1, x[l] - y1[l]);
  }
  for (int32_t l = 0; l < levels; ++l)
    if (x[l] != std::min(m0 + y0[l], m1 + y1[l]))
      return false;
  *a0 = m0;
  *a1 = m1;
  return true;
}

// The exact costs at g's end from those at its start (on the caller's thread).
void carry_costs(dpcm_optimal_parallel *enc, segment *g) {
  dpcm_par_work *w = enc->work;
  dpcm_optimal *s = w->search[0];
  dpcm_opt_set_costs(s, g->start);
  const int32_t *aims = w->aims.data() + g->first;
  size_t done = 0;
  int64_t x[kOptMaxLevels];
  for (int32_t c = 0; c < g->checkpoints; ++c) {
    dpcm_opt_forward(s, aims + done, g->at[c] - done, nullptr);
    enc->fixup_steps += g->at[c] - done;
    done = g->at[c];
    dpcm_opt_get_costs(s, x);
    int64_t a0, a1;
    if (spanned(x, g->guess_at[0][c], g->guess_at[1][c], enc->levels, &a0, &a1)) {
      for (int32_t l = 0; l < enc->levels; ++l)
        g->end[l] = std::min(a0 + g->guess_end[0][l], a1 + g->guess_end[1][l]);
      return;
    }
  }
  dpcm_opt_forward(s, aims + done, g->steps - done, nullptr);
  enc->fixup_steps += g->steps - done;
  dpcm_opt_get_costs(s, g->end);
}

// Follows kLive levels (at) back from after step `from` to after step
// `to`, within one word of bits (word), the levels in registers: each
// waits on a load at every step, and independent ones overlap. The level
// before a step without branches (the decisions are as good as random); a
// move past a bound (to -1 or top + 1, both above top unsigned) stays
// where it is.
#if defined(__GNUC__)
#define KRELBY_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KRELBY_ALWAYS_INLINE inline
#endif
template <int kLive>
KRELBY_ALWAYS_INLINE void members_back_body(const uint16_t *dec, int32_t words, int32_t shift,
                                            int32_t top, size_t from, size_t to, uint32_t *at,
                                            uint64_t *word) {
  const uint32_t mask = static_cast<uint32_t>(words) - 1, up = static_cast<uint32_t>(top);
  const uint32_t sh = static_cast<uint32_t>(shift);
  uint32_t s[kLive];
  uint64_t bits[kLive];
  for (int k = 0; k < kLive; ++k) {
    s[k] = at[k];
    bits[k] = 0;
  }
  for (size_t t = from; t > to; --t) {
    const uint16_t *step = dec + (t - 1) * static_cast<size_t>(words);
    for (int k = 0; k < kLive; ++k) {
      uint32_t b = (static_cast<uint32_t>(step[s[k] & mask]) >> (s[k] >> sh)) & 1u;
      bits[k] |= uint64_t{b} << ((t - 1) % 64);
      uint32_t p = s[k] + 1 - 2 * b;
      s[k] = p > up ? s[k] : p;
    }
  }
  for (int k = 0; k < kLive; ++k) {
    at[k] = s[k];
    word[k] = bits[k];
  }
}

template <int kLive>
void members_back_plain(const uint16_t *dec, int32_t words, int32_t shift, int32_t top, size_t from,
                        size_t to, uint32_t *at, uint64_t *word) {
  members_back_body<kLive>(dec, words, shift, top, from, to, at, word);
}

#if defined(__x86_64__) || defined(_M_X64)
template <int kLive>
__attribute__((target("bmi2"))) void members_back_bmi2(const uint16_t *dec, int32_t words,
                                                       int32_t shift, int32_t top, size_t from,
                                                       size_t to, uint32_t *at, uint64_t *word) {
  members_back_body<kLive>(dec, words, shift, top, from, to, at, word);
}
#endif

#undef KRELBY_ALWAYS_INLINE

using members_back_fn = void (*)(const uint16_t *, int32_t, int32_t, int32_t, size_t, size_t,
                                 uint32_t *, uint64_t *);

void members_back(int32_t live, const uint16_t *dec, int32_t words, int32_t shift, int32_t top,
                  size_t from, size_t to, uint32_t *at, uint64_t *word) {
  static const members_back_fn plain[kMaxMembers] = {
      members_back_plain<1>, members_back_plain<2>, members_back_plain<3>, members_back_plain<4>,
      members_back_plain<5>, members_back_plain<6>, members_back_plain<7>, members_back_plain<8>};
#if defined(__x86_64__) || defined(_M_X64)
  static const members_back_fn bmi2[kMaxMembers] = {
      members_back_bmi2<1>, members_back_bmi2<2>, members_back_bmi2<3>, members_back_bmi2<4>,
      members_back_bmi2<5>, members_back_bmi2<6>, members_back_bmi2<7>, members_back_bmi2<8>};
  static const bool has_bmi2 = __builtin_cpu_supports("bmi2");
  if (has_bmi2)
    return bmi2[live - 1](dec, words, shift, top, from, to, at, word);
#endif
  plain[live - 1](dec, words, shift, top, from, to, at, word);
}

// The search of g from its exact start, keeping the decisions; then the
// levels its survivors start from.
void run_exact(dpcm_optimal_parallel *enc, segment *g, dpcm_optimal *s, bool *mismatch) {
  dpcm_par_work *w = enc->work;
  const size_t words = static_cast<size_t>(w->words);
  g->dec.resize(g->steps * words);
  dpcm_opt_set_costs(s, g->start);
  dpcm_opt_forward(s, w->aims.data() + g->first, g->steps, g->dec.data());
  int64_t end[kOptMaxLevels];
  dpcm_opt_get_costs(s, end);
  if (mismatch != nullptr) {
    // The seam costs found by carrying must be these, up to a constant.
    *mismatch = false;
    for (int32_t l = 1; l < enc->levels; ++l)
      if (end[l] - end[0] != g->end[l] - g->end[0])
        *mismatch = true;
  }
  std::memcpy(g->end, end, sizeof(int64_t) * static_cast<size_t>(enc->levels));

  // All levels at the end, followed back: as a set while it is large (word
  // v bit u of a set is level index u * words + v, the decisions' layout),
  // then member by member, side by side, dropping members that meet.
  for (bool &b : g->starts_from)
    b = false;
  int32_t member[kOptMaxLevels];
  int32_t count = 0;
  size_t t = g->steps;
  if (enc->levels >= 16) {
    uint16_t sets[2][kOptMaxWords];
    for (uint16_t &x : sets[0])
      x = 0xFFFF;
    int32_t cur = 0, size = enc->levels;
    for (; t > 0 && size > kFewMembers; --t) {
      dpcm_opt_step_back(sets[cur], g->dec.data() + (t - 1) * words, w->words, sets[1 - cur]);
      cur = 1 - cur;
      size = 0;
      for (int32_t v = 0; v < w->words; ++v)
        size += std::popcount(static_cast<uint32_t>(sets[cur][v]));
    }
    for (int32_t v = 0; v < w->words; ++v)
      for (int32_t u = 0; u < 16; ++u)
        if ((sets[cur][v] >> u) & 1)
          member[count++] = u * w->words + v;
  } else {
    for (int32_t l = 0; l < enc->levels; ++l)
      member[count++] = l;
  }
  // The members, side by side, their bits gathered 64 steps to a word;
  // at each word's start, members that met leave (their bits below are
  // those of the one they met).
  g->few_at = t;
  g->members = t > 0 ? count : 0;
  if (t == 0) { // still many at the start (at most kMaxMembers otherwise)
    for (int32_t i = 0; i < count; ++i)
      g->starts_from[member[i]] = true;
    return;
  }
  int32_t active[kMaxMembers];
  uint32_t at[kMaxMembers];
  for (int32_t i = 0; i < count; ++i) {
    g->member_level[i] = member[i];
    g->met[i] = -1;
    g->met_word[i] = 0;
    g->member_bits[i].clear();
    active[i] = i;
    at[i] = static_cast<uint32_t>(member[i]);
  }
  int32_t live = count;
  while (t > 0) {
    const size_t stop = (t - 1) / 64 * 64;
    uint64_t word[kMaxMembers] = {};
    members_back(live, g->dec.data(), w->words, w->shift, w->top, t, stop, at, word);
    t = stop;
    for (int32_t k = 0; k < live; ++k)
      g->member_bits[active[k]].push_back(word[k]);
    int32_t kept = 0;
    for (int32_t k = 0; k < live; ++k) {
      int32_t same = -1;
      for (int32_t j = 0; j < kept && same < 0; ++j)
        if (at[j] == at[k])
          same = j;
      if (same >= 0) {
        g->met[active[k]] = active[same];
        g->met_word[active[k]] = stop / 64;
      } else {
        active[kept] = active[k];
        at[kept++] = at[k];
      }
    }
    live = kept;
  }
  for (int32_t k = 0; k < live; ++k)
    g->member_start[active[k]] = static_cast<int32_t>(at[k]);
  for (int32_t i = 0; i < count; ++i) // each meets one before it in order
    if (g->met[i] >= 0)
      g->member_start[i] = g->member_start[g->met[i]];
  for (int32_t k = 0; k < live; ++k)
    g->starts_from[at[k]] = true;
}

// The paths of g from end level indices e[0 .. kChains) back to where its
// survivors are few, side by side: each waits on a load at every step, and
// independent ones overlap. The bits of 64 steps gather in a register, then
// go out as one word; the level before a step without branches (the
// decisions are as good as random). A move past a bound (to -1 or top + 1,
// both above top unsigned) stays where it is. Below that, each path is the
// member it reached there: its bits are copied, not traced again.
template <int kChains>
void trace_paths(const dpcm_par_work *w, const segment *g, const int32_t *e, path *const *out) {
  const size_t words = static_cast<size_t>(w->words);
  const uint16_t *dec = g->dec.data();
  const uint32_t mask = static_cast<uint32_t>(w->words) - 1, top = static_cast<uint32_t>(w->top);
  const uint32_t shift = static_cast<uint32_t>(w->shift);
  const size_t few = g->few_at;
  uint32_t s[kChains];
  uint64_t word[kChains];
  for (int i = 0; i < kChains; ++i) {
    out[i]->end = e[i];
    out[i]->record = -1;
    out[i]->bits.assign((g->steps + 63) / 64, 0);
    s[i] = static_cast<uint32_t>(e[i]);
    word[i] = 0;
  }
  for (size_t t = g->steps; t > few; --t) {
    const uint16_t *step = dec + (t - 1) * words;
    for (int i = 0; i < kChains; ++i) {
      uint32_t b = (static_cast<uint32_t>(step[s[i] & mask]) >> (s[i] >> shift)) & 1u;
      word[i] |= uint64_t{b} << ((t - 1) % 64);
      uint32_t p = s[i] + 1 - 2 * b;
      s[i] = p > top ? s[i] : p;
    }
    if ((t - 1) % 64 == 0) {
      for (int i = 0; i < kChains; ++i) {
        out[i]->bits[(t - 1) / 64] = word[i];
        word[i] = 0;
      }
    }
  }
  if (few % 64 != 0)
    for (int i = 0; i < kChains; ++i)
      out[i]->bits[few / 64] = word[i];
  for (int i = 0; i < kChains; ++i) {
    int32_t m = -1;
    for (int32_t k = 0; k < g->members && m < 0; ++k)
      if (g->member_level[k] == static_cast<int32_t>(s[i]))
        m = k;
    if (m < 0) { // only when the survivors were still many at the start
      out[i]->start = static_cast<int32_t>(s[i]);
      continue;
    }
    out[i]->start = g->member_start[m];
    std::vector<uint64_t> &bits = out[i]->bits;
    const size_t top_word = (few + 63) / 64 - 1;
    for (size_t hi = top_word + 1;;) {
      const size_t lo = g->met[m] >= 0 ? g->met_word[m] : 0;
      const uint64_t *own = g->member_bits[m].data();
      for (size_t k = lo; k < hi; ++k)
        bits[k] |= own[top_word - k];
      if (g->met[m] < 0)
        break;
      hi = lo;
      m = g->met[m];
    }
  }
}

// All the paths g is wanted from, two at a time.
void trace_wanted(const dpcm_par_work *w, segment *g) {
  int32_t k = 0;
  for (; k + 2 <= g->wanted_count; k += 2) {
    path *out[2] = {&g->paths[static_cast<size_t>(k)], &g->paths[static_cast<size_t>(k + 1)]};
    trace_paths<2>(w, g, g->wanted + k, out);
  }
  if (k < g->wanted_count) {
    path *out[1] = {&g->paths[static_cast<size_t>(k)]};
    trace_paths<1>(w, g, g->wanted + k, out);
  }
  for (std::vector<uint64_t> &b : g->member_bits)
    std::vector<uint64_t>().swap(b);
  // The next window's search of this segment, on whichever thread, writes
  // its decisions here again: back to memory first.
  dpcm_opt_release_lines(g->dec.data(), g->dec.size() * sizeof(uint16_t));
}

// The levels of path p (steps steps), from its end back to its start.
void decode_path(const dpcm_par_work *w, int32_t lowest, const path *p, size_t steps, int8_t *out) {
  dpcm_opt_decode_levels(p->bits.data(), steps, p->end, w->top, lowest, out);
}

// Decodes decided segments into out, side by side, while out holds less
// than a window's levels.
void decode_decided(dpcm_optimal_parallel *enc) {
  dpcm_par_work *w = enc->work;
  std::vector<waiting> batch;
  size_t total = 0;
  {
    std::lock_guard<std::mutex> hold(w->out_lock);
    size_t held = w->out.size() - w->out_pos;
    while (!w->decided.empty() && held + total + w->decided.front().steps <= w->window_steps) {
      total += w->decided.front().steps;
      batch.push_back(std::move(w->decided.front()));
      w->decided.pop_front();
    }
    w->decoding = !batch.empty();
  }
  if (batch.empty())
    return;
  std::vector<size_t> first(batch.size());
  size_t at = 0;
  for (size_t k = 0; k < batch.size(); ++k) {
    if (!par_load_path(w, &batch[k].paths[0], batch[k].steps)) {
      fail(enc, kOptIoFailed);
      std::lock_guard<std::mutex> hold(w->out_lock);
      w->decoding = false;
      return;
    }
    first[k] = at;
    at += batch[k].steps;
  }
  w->staging.resize(total);
  run_tasks(w, batch.size(), [&](size_t k, int32_t) {
    decode_path(w, enc->lowest, &batch[k].paths[0], batch[k].steps, w->staging.data() + first[k]);
  });
  std::lock_guard<std::mutex> hold(w->out_lock);
  // The levels already taken go first: out then holds only what waits,
  // at most a window's worth, however long the run.
  w->out.erase(w->out.begin(), w->out.begin() + static_cast<ptrdiff_t>(w->out_pos));
  w->out_pos = 0;
  w->out.insert(w->out.end(), w->staging.begin(), w->staging.end());
  w->decoding = false;
}

// Decides every waiting segment before the last one whose paths all start
// from one level (all of them when final).
void decide(dpcm_optimal_parallel *enc, bool final) {
  dpcm_par_work *w = enc->work;
  const size_t filed = w->filed.size();
  size_t n = filed + w->undecided.size();
  size_t upto = 0; // segments [0, upto) get decided
  int32_t level = -1;
  std::vector<path> scratch;
  auto io_failed = [&]() { fail(enc, kOptIoFailed); };
  if (final) {
    upto = n;
    if (n > 0) {
      const std::vector<path> *ps = par_waiting_paths(w, n - 1, &scratch);
      if (!ps)
        return io_failed();
      level = ps->front().end;
    }
  } else {
    for (size_t j = n; j > 0; --j) {
      int32_t one = j - 1 < filed ? w->filed[j - 1].one_start
                                  : par_one_start_of(w->undecided[j - 1 - filed].paths);
      if (one >= 0) {
        upto = j - 1;
        level = one;
        break;
      }
    }
  }
  if (upto == 0)
    return;
  std::vector<int32_t> chosen(upto);
  std::vector<filed_path> chosen_filed(std::min(upto, filed)); // the chosen paths of filed segments
  for (size_t k = upto; k > 0; --k) {
    const std::vector<path> *ps = par_waiting_paths(w, k - 1, &scratch);
    if (!ps)
      return io_failed();
    int32_t pick = -1;
    for (size_t i = 0; i < ps->size(); ++i)
      if ((*ps)[i].end == level)
        pick = static_cast<int32_t>(i);
    if (pick < 0) { // cannot happen: every start of a segment was traced in the one before
      fail(enc, kOptBadArgument);
      return;
    }
    chosen[k - 1] = pick;
    const path &p = (*ps)[static_cast<size_t>(pick)];
    if (k - 1 < filed)
      chosen_filed[k - 1] = {p.end, p.start, p.record};
    level = p.start;
  }
  // The chosen paths wait to be decoded; the others are dropped.
  for (size_t k = 0; k < upto; ++k) {
    waiting one;
    if (k < filed) {
      const filed_path &e = chosen_filed[k];
      one.steps = w->filed.front().steps;
      one.paths.push_back({e.end, e.start, e.record, {}});
      w->filed.pop_front();
    } else {
      waiting &wt = w->undecided.front();
      for (const path &q : wt.paths)
        if (q.record < 0)
          w->undecided_bytes -= q.bits.size() * sizeof(uint64_t);
      one.steps = wt.steps;
      one.paths.push_back(std::move(wt.paths[static_cast<size_t>(chosen[k])]));
      w->undecided.pop_front();
    }
    path &p = one.paths.front();
    if (p.start != w->last_level)
      ++enc->seam_misses; // cannot happen: each path was traced from where the next starts
    w->last_level = p.end;
    // Behind a long stretch decided at once, the levels wait a while to be
    // taken; past kWaitingInMemory segments, the bits wait on the file, so
    // that memory stays flat however long the stretch was.
    bool behind;
    {
      std::lock_guard<std::mutex> hold(w->out_lock);
      behind = w->decided.size() >= kWaitingInMemory;
    }
    if (behind && p.record < 0 && !par_spill_bits(w, &p))
      return io_failed();
    std::lock_guard<std::mutex> hold(w->out_lock);
    w->decided.push_back(std::move(one));
  }
  decode_decided(enc);
}

void keep_waiting(dpcm_optimal_parallel *enc, segment *g) {
  dpcm_par_work *w = enc->work;
  waiting wt;
  wt.steps = g->steps;
  wt.paths = std::move(g->paths);
  g->paths.clear();
  for (const path &p : wt.paths)
    w->undecided_bytes += p.bits.size() * sizeof(uint64_t);
  w->undecided.push_back(std::move(wt));
  // The oldest paths go to the file first.
  for (size_t k = 0; k < w->undecided.size() && w->undecided_bytes > w->pending_bytes; ++k)
    for (path &p : w->undecided[k].paths)
      if (p.record < 0 && !par_spill_path(w, &p)) {
        fail(enc, kOptIoFailed);
        return;
      }
  if (!par_file_oldest(enc))
    fail(enc, kOptIoFailed);
}

// Works out the window's steps: segments of the buffered aims. With final,
// the stream ends after them.
void run_window(dpcm_optimal_parallel *enc, bool final) {
  dpcm_par_work *w = enc->work;
  decode_decided(enc);
  const size_t total = w->aims.size() - w->lead;
  const size_t m = (total + enc->segment_steps - 1) / enc->segment_steps;
  for (size_t i = 0; i < m; ++i) {
    segment *g = w->segs[i].get();
    g->first = w->lead + i * enc->segment_steps;
    g->steps = std::min(enc->segment_steps, w->aims.size() - g->first);
    g->checkpoints = 0;
    for (size_t c = kFirstCheckpoint; c < g->steps && g->checkpoints < kMaxCheckpoints; c *= 2)
      g->at[g->checkpoints++] = c;
  }
  if (m > 0) {
    segment *g0 = w->segs[0].get();
    if (w->first_window) {
      for (int32_t l = 0; l < enc->levels; ++l)
        g0->start[l] = l == enc->start_level - enc->lowest ? 0 : kOptUnreached;
    } else {
      std::memcpy(g0->start, w->carried->end, sizeof g0->start);
    }
    w->first_window = false;
  }

  // Side by side: the first segment's end costs, whose start is known, and
  // the guesses for every other segment but the last.
  if (m > 1)
    run_tasks(w, 2 * (m - 2) + 1, [&](size_t t, int32_t thread) {
      dpcm_optimal *s = w->search[static_cast<size_t>(thread)];
      if (t == 0) {
        segment *g = w->segs[0].get();
        dpcm_opt_set_costs(s, g->start);
        dpcm_opt_forward(s, w->aims.data() + g->first, g->steps, nullptr);
        dpcm_opt_get_costs(s, g->end);
        return;
      }
      run_guess(enc, w->segs[(t + 1) / 2].get(), static_cast<int32_t>(t % 2), s);
    });
  // The exact seam costs, one segment after the other.
  for (size_t i = 0; i + 1 < m; ++i) {
    if (i > 0)
      carry_costs(enc, w->segs[i].get());
    std::memcpy(w->segs[i + 1]->start, w->segs[i]->end, sizeof w->segs[i]->end);
  }
  // The exact searches, side by side.
  std::vector<char> mismatch(m, 0);
  run_tasks(w, m, [&](size_t t, int32_t thread) {
    bool miss = false;
    run_exact(enc, w->segs[t].get(), w->search[static_cast<size_t>(thread)],
              t + 1 < m ? &miss : nullptr);
    mismatch[t] = miss;
  });
  for (char c : mismatch)
    enc->seam_misses += c != 0;

  // The end levels each segment must be traced from.
  auto want_starts_of = [&](segment *g, const segment *next) {
    g->wanted_count = 0;
    for (int32_t l = 0; l < enc->levels; ++l)
      if (next->starts_from[l])
        g->wanted[g->wanted_count++] = l;
  };
  std::vector<segment *> order; // segments traced now, in step order
  if (w->have_carried)
    order.push_back(w->carried.get());
  for (size_t i = 0; i < m; ++i)
    order.push_back(w->segs[i].get());
  size_t traced = order.size();
  if (!final)
    --traced; // the window's last segment waits for the next window's first
  for (size_t i = 0; i < traced; ++i) {
    segment *g = order[i];
    if (i + 1 < order.size()) {
      want_starts_of(g, order[i + 1]);
    } else {
      // The last step of the stream: the end level, or the highest of the
      // least costly levels.
      int32_t last = enc->end_level != kNoEndLevel ? enc->end_level - enc->lowest : -1;
      if (last < 0) {
        for (int32_t l = 0; l < enc->levels; ++l)
          if (last < 0 || g->end[l] <= g->end[last])
            last = l;
      }
      g->wanted[0] = last;
      g->wanted_count = 1;
    }
    g->paths.assign(static_cast<size_t>(g->wanted_count), path{});
  }
  run_tasks(w, traced, [&](size_t t, int32_t) { trace_wanted(w, order[t]); });
  for (size_t i = 0; i < traced; ++i)
    keep_waiting(enc, order[i]);

  // The window's last segment is carried into the next window.
  if (!final && m > 0) {
    std::swap(w->carried, w->segs[m - 1]);
    w->have_carried = true;
  } else if (final) {
    w->have_carried = false;
  }
  if (enc->status == kOptOk)
    decide(enc, final);
}

void coordinator_main(dpcm_optimal_parallel *enc) {
  dpcm_par_work *w = enc->work;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->window_ready.wait(hold, [&] { return w->quit || w->window_pending; });
      if (w->quit)
        return;
    }
    if (enc->status == kOptOk) {
      try {
        run_window(enc, false);
      } catch (const std::bad_alloc &) {
        fail(enc, kOptNoMemory);
      }
    }
    std::lock_guard<std::mutex> hold(w->lock);
    w->window_pending = false;
    w->window_done.notify_all();
  }
}

void wait_window(dpcm_par_work *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  w->window_done.wait(hold, [&] { return !w->window_pending; });
}

// Makes the filled aims the window to work out; its last aims lead the next.
void hand_over(dpcm_par_work *w) {
  std::swap(w->aims, w->filling);
  w->lead = w->filling_lead;
  size_t keep = std::min(kGuessLead, w->aims.size() - w->lead);
  w->filling.assign(w->aims.end() - static_cast<std::ptrdiff_t>(keep), w->aims.end());
  w->filling_lead = keep;
}

} // namespace

int32_t dpcm_parallel_default_threads() {
  return dpcm_parallel_threads_for(std::thread::hardware_concurrency());
}

int32_t dpcm_parallel_threads_for(unsigned cores) {
  // The threaded search does some 1.3 to 2.4 times the work of one
  // search: on two or three cores two threads are faster than one; three
  // on three cores gain on loud sound and lose on speech (the caller's own
  // thread needs a core too).
  if (cores >= kParallelMinThreads)
    return static_cast<int32_t>(std::min(cores, 16u));
  return cores >= 2 ? 2 : 1;
}

int dpcm_parallel_init_with(dpcm_optimal_parallel *enc, int32_t bits, int32_t start_level,
                            int32_t end_level, int32_t threads, size_t segment_steps,
                            size_t pending_bytes) {
  enc->work = nullptr;
  enc->status = kOptBadArgument;
  enc->error_number = 0;
  if (bits < 2 || bits > 8 || threads < 1 || segment_steps < 1)
    return kOptBadArgument;
  const int32_t lowest = -(1 << (bits - 1)), highest = (1 << (bits - 1)) - 1;
  if (start_level < lowest || start_level > highest ||
      (end_level != kNoEndLevel && (end_level < lowest || end_level > highest)))
    return kOptBadArgument;
  enc->bits = bits;
  enc->levels = 1 << bits;
  enc->lowest = lowest;
  enc->start_level = start_level;
  enc->end_level = end_level;
  enc->threads = threads;
  enc->segment_steps = segment_steps;
  enc->finished = false;
  enc->steps = 0;
  enc->fixup_steps = 0;
  enc->seam_misses = 0;
  enc->filed_segments = 0;
  enc->status = kOptNoMemory;
  dpcm_par_work *w = new (std::nothrow) dpcm_par_work;
  if (w == nullptr)
    return kOptNoMemory;
  enc->work = w;
  w->words = std::max(1, enc->levels / 16);
  w->shift = std::countr_zero(static_cast<uint32_t>(w->words));
  w->top = enc->levels - 1;
  w->window_steps = static_cast<size_t>(threads) * segment_steps;
  w->have_carried = false;
  w->first_window = true;
  w->undecided_bytes = 0;
  w->pending_bytes = pending_bytes;
  w->spill = nullptr;
  w->spill_maker = {nullptr, nullptr};
  w->io_error = 0;
  w->last_level = start_level - lowest;
  w->out_pos = 0;
  w->out.reserve(w->window_steps); // never more: the decoding stops a window ahead
  w->generation = 0;
  w->task_count = 0;
  w->next_task = 0;
  w->busy = 0;
  w->quit = false;
  for (int32_t t = 0; t < threads; ++t) {
    dpcm_optimal *s = new (std::nothrow) dpcm_optimal;
    if (s == nullptr)
      return kOptNoMemory;
    w->search.push_back(s);
    if (dpcm_optimal_init_with(s, bits, lowest, kNoEndLevel, kOptKernelAuto, 1 << bits) != kOptOk)
      return kOptNoMemory;
  }
  for (int32_t i = 0; i < threads; ++i) {
    w->segs.emplace_back(new (std::nothrow) segment);
    if (!w->segs.back())
      return kOptNoMemory;
  }
  w->carried.reset(new (std::nothrow) segment);
  if (!w->carried)
    return kOptNoMemory;
  w->lead = 0;
  w->filling_lead = 0;
  w->window_pending = false;
  w->decoding = false;
  w->aims.reserve(w->window_steps + kGuessLead);
  w->filling.reserve(w->window_steps + kGuessLead);
  for (int32_t t = 1; t < threads; ++t)
    w->threads.emplace_back(thread_main, w, t);
  w->coordinator = std::thread(coordinator_main, enc);
  enc->status = kOptOk;
  return kOptOk;
}

size_t dpcm_parallel_segment_steps(int32_t bits) {
  size_t words = static_cast<size_t>(std::max(1, (1 << std::clamp(bits, 2, 8)) / 16));
  return std::min(kMaxSegmentSteps, kSegmentDecisionBytes / (2 * words));
}

int dpcm_parallel_init(dpcm_optimal_parallel *enc, int32_t bits, int32_t start_level,
                       int32_t end_level, int32_t threads) {
  return dpcm_parallel_init_with(enc, bits, start_level, end_level, threads,
                                 dpcm_parallel_segment_steps(bits), kParallelPendingBytes);
}

int dpcm_parallel_push(dpcm_optimal_parallel *enc, const int32_t *aims, size_t n) {
  if (enc->work == nullptr)
    return enc->status;
  if (int r = status_of(enc); r != kOptOk)
    return r;
  if (enc->finished)
    return kOptBadArgument;
  dpcm_par_work *w = enc->work;
  while (n > 0) {
    size_t full = w->window_steps + w->filling_lead;
    size_t take = std::min(n, full - w->filling.size());
    w->filling.insert(w->filling.end(), aims, aims + take);
    aims += take;
    n -= take;
    enc->steps += take;
    if (w->filling.size() == full) {
      wait_window(w);
      if (int r = status_of(enc); r != kOptOk)
        return r;
      hand_over(w);
      std::lock_guard<std::mutex> hold(w->lock);
      w->window_pending = true;
      w->window_ready.notify_one();
    }
  }
  return kOptOk;
}

int dpcm_parallel_finish(dpcm_optimal_parallel *enc) {
  if (enc->work == nullptr)
    return enc->status;
  dpcm_par_work *w = enc->work;
  wait_window(w);
  if (enc->status != kOptOk)
    return enc->status;
  if (enc->finished)
    return kOptBadArgument;
  enc->finished = true;
  if (enc->end_level != kNoEndLevel &&
      !dpcm_end_reachable(enc->bits, enc->start_level, enc->end_level, enc->steps)) {
    enc->status = kOptUnreachable;
    return kOptUnreachable;
  }
  if (enc->steps == 0)
    return kOptOk;
  hand_over(w);
  run_window(enc, true);
  return enc->status;
}

size_t dpcm_parallel_take(dpcm_optimal_parallel *enc, int8_t *levels, size_t max) {
  dpcm_par_work *w = enc->work;
  if (w == nullptr)
    return 0;
  if (enc->finished) {
    // The coordinating thread is done: the threads decode what is left,
    // two windows at a time, for this thread.
    bool empty;
    {
      std::lock_guard<std::mutex> hold(w->out_lock);
      empty = w->out_pos == w->out.size() && !w->decided.empty();
    }
    if (empty)
      decode_decided(enc);
  }
  std::lock_guard<std::mutex> hold(w->out_lock);
  if (w->out_pos == w->out.size() && !w->decided.empty() && !w->decoding) {
    // The coordinating thread decodes ahead as the levels are taken; what
    // it has not reached is decoded here, a segment at a time.
    waiting &d = w->decided.front();
    if (!par_load_path(w, &d.paths[0], d.steps)) {
      fail(enc, kOptIoFailed); // the next push or finish reports it
      return 0;
    }
    w->out.resize(d.steps);
    w->out_pos = 0;
    decode_path(w, enc->lowest, &d.paths[0], d.steps, w->out.data());
    w->decided.pop_front();
  }
  size_t n = std::min(max, w->out.size() - w->out_pos);
  if (n == 0)
    return 0;
  std::memcpy(levels, w->out.data() + w->out_pos, n);
  w->out_pos += n;
  return n;
}

void dpcm_parallel_free(dpcm_optimal_parallel *enc) {
  dpcm_par_work *w = enc->work;
  if (w == nullptr)
    return;
  if (w->coordinator.joinable()) {
    wait_window(w);
    {
      std::lock_guard<std::mutex> hold(w->lock);
      w->quit = true;
    }
    w->window_ready.notify_all();
    w->coordinator.join();
  }
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->quit = true;
  }
  w->wake.notify_all();
  for (std::thread &t : w->threads)
    t.join();
  for (dpcm_optimal *s : w->search) {
    dpcm_optimal_free(s);
    delete s;
  }
  if (w->spill != nullptr)
    std::fclose(w->spill);
  delete w;
  enc->work = nullptr;
}

void dpcm_parallel_set_spill(dpcm_optimal_parallel *enc, const dpcm_spill_maker *m) {
  enc->work->spill_maker = *m;
  for (dpcm_optimal *o : enc->work->search)
    o->spill_maker = *m;
}
