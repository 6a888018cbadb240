// A queue of fixed-size records that wait for something decided later: the
// reference values and levels that the report and the picture pair step by
// step, while the optimal encoder has not yet decided the levels (it may
// keep them undecided for most of a file). The newest and the oldest
// records stay in memory, within a fixed budget; past it, the records in
// between go to an unnamed temporary file and come back in order, so memory
// never depends on the length of the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "convert/settings.h"

// Bytes a queue holds in memory when no budget is asked for.
constexpr size_t kWaitDefaultBudget = size_t{1} << 20;

struct cv_queue {
  size_t record_bytes;       // bytes of one record
  size_t half_records;       // records in each of the two buffers before they move on
  std::vector<uint8_t> head; // the oldest records, read from head_at
  size_t head_at;            // bytes of head already taken
  std::vector<uint8_t> tail; // the newest records
  std::FILE *file;           // the records between head and tail, once any went there
  uint64_t file_read;        // byte offset of the oldest record on the file
  uint64_t file_write;       // byte offset where the next record goes
  cv_temp temp;
  uint64_t records; // records in the queue
  uint64_t spilled; // records that went to the file, for tests
  bool failed;      // the file could not be made, written or read
  int error;        // its errno
};

// budget_bytes: memory the queue may hold (0: kWaitDefaultBudget).
void cv_queue_init(cv_queue *q, size_t record_bytes, size_t budget_bytes, const cv_temp *temp);
void cv_queue_free(cv_queue *q);

// Appends n records; false once the file failed (the records are lost).
bool cv_queue_push(cv_queue *q, const void *records, size_t n);

// The oldest records, contiguous: *n gets how many (0 when the queue is
// empty or the file failed). They stay until cv_queue_pop.
const void *cv_queue_front(cv_queue *q, size_t *n);

// Removes the n oldest records (n no more than cv_queue_front gave).
void cv_queue_pop(cv_queue *q, size_t n);
