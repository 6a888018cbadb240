// Records waiting for a later decision: the newest and the oldest in memory
// within a budget, the ones between in an unnamed temporary file.
#include "convert/wait_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::FILE *open_temp(const cv_temp *t) {
  if (t->open)
    return t->open(t->ctx);
  return std::tmpfile();
}

bool fail(cv_queue *q) {
  q->failed = true;
  q->error = errno != 0 ? errno : EIO;
  return false;
}

// The tail goes to the end of the file.
bool spill_tail(cv_queue *q) {
  if (!q->file) {
    errno = 0;
    q->file = open_temp(&q->temp);
    if (!q->file)
      return fail(q);
  }
  if (fseeko(q->file, static_cast<off_t>(q->file_write), SEEK_SET) != 0 ||
      std::fwrite(q->tail.data(), 1, q->tail.size(), q->file) != q->tail.size() ||
      std::fflush(q->file) != 0)
    return fail(q);
  q->file_write += q->tail.size();
  q->spilled += q->tail.size() / q->record_bytes;
  q->tail.clear();
  return true;
}

// Refills an empty head: from the file while it holds records, else the
// tail moves over whole.
bool refill_head(cv_queue *q) {
  q->head.clear();
  q->head_at = 0;
  if (q->file_read < q->file_write) {
    uint64_t n = std::min<uint64_t>(q->file_write - q->file_read,
                                    uint64_t{q->half_records} * q->record_bytes);
    q->head.resize(static_cast<size_t>(n));
    if (fseeko(q->file, static_cast<off_t>(q->file_read), SEEK_SET) != 0 ||
        std::fread(q->head.data(), 1, q->head.size(), q->file) != q->head.size()) {
      q->head.clear();
      return fail(q);
    }
    q->file_read += n;
    if (q->file_read == q->file_write)
      q->file_read = q->file_write = 0; // the file is empty again
    return true;
  }
  q->head.swap(q->tail);
  return true;
}

} // namespace

void cv_queue_init(cv_queue *q, size_t record_bytes, size_t budget_bytes, const cv_temp *temp) {
  q->record_bytes = record_bytes;
  size_t budget = budget_bytes ? budget_bytes : kWaitDefaultBudget;
  q->half_records = std::max<size_t>(1, budget / 2 / record_bytes);
  q->head.clear();
  q->head_at = 0;
  q->tail.clear();
  q->file = nullptr;
  q->file_read = q->file_write = 0;
  q->temp = *temp;
  q->records = 0;
  q->spilled = 0;
  q->failed = false;
  q->error = 0;
}

void cv_queue_free(cv_queue *q) {
  if (q->file)
    std::fclose(q->file);
  q->file = nullptr;
  std::vector<uint8_t>().swap(q->head);
  std::vector<uint8_t>().swap(q->tail);
}

bool cv_queue_push(cv_queue *q, const void *records, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(records);
  const size_t half = q->half_records * q->record_bytes;
  size_t bytes = n * q->record_bytes;
  while (bytes > 0 && !q->failed) {
    size_t m = std::min(bytes, half - q->tail.size());
    q->tail.insert(q->tail.end(), p, p + m);
    p += m;
    bytes -= m;
    q->records += m / q->record_bytes;
    if (q->tail.size() < half)
      break;
    // A full tail: it becomes the head when nothing older waits, else it
    // follows the older records onto the file.
    if (q->head_at == q->head.size() && q->file_read == q->file_write) {
      q->head.swap(q->tail);
      q->head_at = 0;
      q->tail.clear();
    } else if (!spill_tail(q)) {
      return false;
    }
  }
  return !q->failed;
}

const void *cv_queue_front(cv_queue *q, size_t *n) {
  *n = 0;
  if (q->failed || q->records == 0)
    return nullptr;
  if (q->head_at == q->head.size() && !refill_head(q))
    return nullptr;
  *n = (q->head.size() - q->head_at) / q->record_bytes;
  return q->head.data() + q->head_at;
}

void cv_queue_pop(cv_queue *q, size_t n) {
  q->head_at += n * q->record_bytes;
  q->records -= n;
}
