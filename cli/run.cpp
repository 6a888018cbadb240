// The whole run: sources opened and checked, the outputs of a batch kept
// apart, each file converted (or decoded) on up to -j jobs.
#include "cli/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/convert.h"
#include "cli/decode_run.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/params.h"
#include "cli/progress.h"
#include "lib/job.h"
#include "lib/platform.h"

namespace {

// The folder an output goes to and its own name, to tell when two sources
// of one run would write the same file.
struct output_key {
  uint64_t dev, ino;
  std::string name;
  bool operator<(const output_key &o) const {
    if (dev != o.dev) return dev < o.dev;
    if (ino != o.ino) return ino < o.ino;
    return name < o.name;
  }
};

bool key_of(const std::string &wav_name, output_key *key) {
  size_t own = own_name_start(wav_name);
  std::string dir = own == 0 ? "." : wav_name.substr(0, own);
  if (!file_identity(dir.c_str(), &key->dev, &key->ino)) return false;
  key->name = wav_name.substr(own);
  return true;
}

// The line that memory ran out, printed without taking any.
void no_memory_straight_out(const char *path) {
  std::fputs("krelby: ", stderr);
  print_quoted_name(stderr, path);
  std::fputs(": Cannot allocate memory\n", stderr);
}

// Runs one file's work; memory or a thread that cannot be had anywhere in
// it (the library's containers and threads throw) ends that file alone, its
// hidden files removed as its set goes out of scope.
int guarded(const char *path, console *con, const std::function<int()> &work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
  } catch (const std::system_error &) {
  }
  try {
    report_no_memory(con, path);
  } catch (const std::bad_alloc &) { // not even the line's few bytes: straight out
    no_memory_straight_out(path);
  }
  return 1;
}

} // namespace

int convert_file(const char *path, cli_params params, const run_options *o, console *con) {
  return guarded(path, con, [&]() { return convert_source(path, &params, o, con); });
}

bool check_output_dir(const run_options *o) {
  if (o->output_dir.empty()) return true;
  struct stat st;
  const char *problem = nullptr;
  if (stat(o->output_dir.c_str(), &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    problem = "not a folder";
  if (!problem) return true;
  std::fprintf(stderr, "krelby: --output-dir: %s: %s\n", quoted_name(o->output_dir).c_str(),
               problem);
  return false;
}

bool refuse_collisions(const std::vector<std::string> &sources,
                       const std::vector<std::string> &outputs) {
  std::map<output_key, size_t> seen;
  for (size_t i = 0; i < sources.size(); ++i) {
    output_key key;
    if (!key_of(outputs[i], &key)) continue; // its folder is missing: that file fails alone
    auto [at, fresh] = seen.emplace(key, i);
    if (!fresh) {
      std::fprintf(stderr, "krelby: %s and %s would write the same output %s\n",
                   quoted_name(sources[at->second]).c_str(), quoted_name(sources[i]).c_str(),
                   quoted_name(outputs[i]).c_str());
      return true;
    }
  }
  return false;
}

// A name whose amp is chosen from the source, as the outputs of such a run
// are compared: the digits after the last "_a" read as 0.
std::string amp_free(const std::string &own) {
  size_t a = own.rfind("_a");
  if (a == std::string::npos)
    return own;
  size_t end = a + 2;
  while (end < own.size() && own[end] >= '0' && own[end] <= '9')
    ++end;
  if (end == a + 2 || end == own.size() || own[end] != '_')
    return own;
  return own.substr(0, a + 2) + "0" + own.substr(end);
}

namespace {

// A regular file, by its device and number, links (symbolic or hard) followed.
struct file_id {
  uint64_t dev, ino;
  bool operator<(const file_id &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

bool regular_file_id(const std::string &path, file_id *id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  return file_identity(path.c_str(), &id->dev, &id->ino);
}

// The file a source reads: standard input's own for "-".
bool source_file_id(const std::string &path, file_id *id) {
  if (!is_stdin_source(path.c_str()))
    return regular_file_id(path, id);
#ifdef _WIN32
  return false;
#else
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
#endif
}

// An output that exists already: which source writes it, under which name.
struct existing_output {
  size_t source;
  std::string path;
};

// Every file that the outputs' names lead to now, by identity. With the amp
// chosen from the source, every file of the output's folder named like it
// up to the amp.
std::map<file_id, existing_output>
existing_outputs(const std::vector<std::vector<std::string>> &outputs, bool amp_chosen) {
  std::map<file_id, existing_output> found;
  // With amp_chosen: for each folder, the names up to the amp and their source.
  std::map<std::string, std::map<std::string, size_t>> wanted;
  for (size_t i = 0; i < outputs.size(); ++i)
    for (const std::string &name : outputs[i]) {
      file_id id;
      if (!amp_chosen) {
        if (regular_file_id(name, &id))
          found.emplace(id, existing_output{i, name});
        continue;
      }
      size_t own = own_name_start(name);
      wanted[name.substr(0, own)].emplace(amp_free(name.substr(own)), i);
    }
  for (const auto &[folder, names] : wanted) {
    DIR *d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
      continue; // a missing folder: that file fails alone
    while (const dirent *e = readdir(d)) {
      auto at = names.find(amp_free(e->d_name));
      file_id id;
      if (at != names.end() && regular_file_id(folder + e->d_name, &id))
        found.emplace(id, existing_output{at->second, folder + e->d_name});
    }
    closedir(d);
  }
  return found;
}

// A source that is, by identity, an existing output of another source (a
// link to it, or the file under another name): refused as its name is.
bool refuse_outputs_by_identity(const std::vector<std::string> &sources,
                                const std::vector<std::vector<std::string>> &outputs,
                                bool amp_chosen) {
  const std::map<file_id, existing_output> found = existing_outputs(outputs, amp_chosen);
  if (found.empty())
    return false;
  for (size_t i = 0; i < sources.size(); ++i) {
    file_id id;
    if (!source_file_id(sources[i], &id))
      continue;
    auto at = found.find(id);
    // A source that is its own output is refused as the file's own failure.
    if (at == found.end() || at->second.source == i)
      continue;
    std::fprintf(stderr,
                 "krelby: %s is the same file as %s, an output of %s; leave earlier outputs out "
                 "of the list\n",
                 quoted_name(sources[i]).c_str(), quoted_name(at->second.path).c_str(),
                 quoted_name(sources[at->second.source]).c_str());
    return true;
  }
  return false;
}

} // namespace

// A source that is an output of another source of the run (an earlier
// run's outputs listed again, by name, by a link or under another name)
// would be read by one job while another rewrites it: the whole run is
// refused. outputs[i] holds every name that
// source i writes; with amp_chosen the amp in the names is not known yet.
bool refuse_outputs_as_sources(const std::vector<std::string> &sources,
                               const std::vector<std::vector<std::string>> &outputs,
                               bool amp_chosen) {
  std::map<output_key, size_t> written;
  for (size_t i = 0; i < sources.size(); ++i)
    for (const std::string &name : outputs[i]) {
      output_key key;
      if (key_of(name, &key))
        written.emplace(key, i);
    }
  for (size_t i = 0; i < sources.size(); ++i) {
    output_key key;
    if (!key_of(sources[i], &key))
      continue;
    if (amp_chosen)
      key.name = amp_free(key.name);
    auto at = written.find(key);
    if (at == written.end() || at->second == i)
      continue;
    std::fprintf(stderr,
                 "krelby: %s is both a source and the output of %s; leave earlier outputs out "
                 "of the list\n",
                 quoted_name(sources[i]).c_str(), quoted_name(sources[at->second]).c_str());
    return true;
  }
  return refuse_outputs_by_identity(sources, outputs, amp_chosen);
}

namespace {

size_t cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Files converted at a time: never more than the sources, nor kMaxJobs.
constexpr size_t kMaxJobs = 1024;
// Encoder threads of all the jobs together, at most.
constexpr size_t kMaxThreadsInAll = 256;
// Address space a job takes beside its own thread's stack: a writer
// thread's stack, and the buffers of a conversion.
constexpr uint64_t kJobBuffersBytes = uint64_t{8} << 20;

// Jobs that the address space can hold under a limit on it (ulimit -v):
// each its thread's stack and its writer's, and its buffers.
size_t jobs_that_fit() {
  const uint64_t room = address_space_room();
  if (room == UINT64_MAX)
    return kMaxJobs;
  const uint64_t each = 2 * thread_stack_bytes() + kJobBuffersBytes;
  return static_cast<size_t>(std::min<uint64_t>(room / each, kMaxJobs));
}

size_t jobs_of(const run_options *o, size_t sources, size_t cores) {
  size_t jobs = o->jobs == 0 ? cores : static_cast<size_t>(o->jobs);
  return std::max<size_t>(1, std::min({jobs, sources, jobs_that_fit()}));
}

// The files of a run, taken by the jobs in order. A job whose file failed
// for memory before anything of it was written may give the file back and
// end, while another job runs to take it: the memory it held goes to the
// jobs that run. Given-back files are taken first.
struct file_queue {
  std::mutex lock;
  size_t next = 0, count = 0;
  std::deque<size_t> given_back;
  size_t running = 0; // jobs taking files
};

// The next file for a job; false when none is left (the job ends).
bool take_file(file_queue *q, size_t *file) {
  std::lock_guard<std::mutex> hold(q->lock);
  if (!q->given_back.empty()) {
    *file = q->given_back.front();
    q->given_back.pop_front();
    return true;
  }
  if (q->next < q->count) {
    *file = q->next++;
    return true;
  }
  --q->running;
  return false;
}

// Gives the file back and ends the job, unless it is the last one running.
bool give_back(file_queue *q, size_t file) {
  std::lock_guard<std::mutex> hold(q->lock);
  if (q->running <= 1)
    return false;
  q->given_back.push_back(file);
  --q->running;
  return true;
}

// Bytes of a source for the progress line's share of a batch: false when
// its size is not known ahead (a pipe, standard input). A file that cannot
// be examined fails at once: it counts as empty.
bool source_bytes(const std::string &path, uint64_t *size) {
  struct stat st;
  *size = 0;
  if (is_stdin_source(path.c_str())) return false;
  if (stat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

} // namespace

int run_jobs(const std::vector<std::string> &sources, const run_options *o,
             const std::function<int(const char *, console *)> &convert_one) {
  if (!o->quiet) write_banner(stderr);
  size_t jobs = jobs_of(o, sources.size(), cores());

  const bool several = sources.size() > 1;
  // Each file's lines wait in its console until every file before it has
  // printed: the output is that of one file at a time, whatever the jobs.
  std::vector<console> consoles(sources.size());
  std::vector<uint8_t> finished(sources.size(), 0);
  std::vector<uint64_t> sizes(sources.size(), 0);
  // The share of a batch is that of all its bytes, when every size is known
  // ahead; else the line shows the files done.
  uint64_t bytes_total = 0;
  bool sized = several;
  for (size_t i = 0; sized && i < sources.size(); ++i) {
    sized = source_bytes(sources[i], &sizes[i]);
    bytes_total += sizes[i];
  }
  if (!sized) bytes_total = 0;
  size_t next_to_print = 0;
  std::mutex lock; // guards finished and next_to_print, and the printing
  file_queue queue;
  queue.count = sources.size();
  queue.running = 1; // this thread's job; each other one counts once started
  std::atomic<size_t> failed{0};
  auto worker = [&](size_t job) {
    progress_bind(job);
    for (size_t i; take_file(&queue, &i);) {
      const char *path = sources[i].c_str();
      console *con = &consoles[i];
      // The file's lines need memory too: without it, one line straight out.
      int status = -1;
      try {
        con_init(con, several ? quoted_name(sources[i]) + ": " : "", several, nullptr);
        status = guarded(path, con, [&]() { return convert_one(path, con); });
      } catch (const std::bad_alloc &) {
        no_memory_straight_out(path);
        status = 1;
      }
      // Its lines are held (a batch) and nothing of it is written: another
      // job tries it again, with this job's memory.
      if (status != 0 && several && con->no_memory && !con->wrote && give_back(&queue, i)) {
        std::string().swap(con->out);
        std::string().swap(con->err);
        progress_file_given_back();
        return;
      }
      if (status != 0) failed.fetch_add(1);
      progress_file_done(sizes[i]);
      std::lock_guard<std::mutex> hold(lock);
      finished[i] = 1;
      for (; next_to_print < sources.size() && finished[next_to_print]; ++next_to_print) {
        con_flush(&consoles[next_to_print]);
        std::string().swap(consoles[next_to_print].out);
        std::string().swap(consoles[next_to_print].err);
      }
    }
  };
  progress_start(sources.size(), o->quiet, jobs, bytes_total);
  std::vector<std::thread> threads;
  // A job whose thread cannot be started is left out: the others take its files.
  for (size_t t = 1; t < jobs; ++t) {
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      ++queue.running;
    }
    try {
      threads.emplace_back(worker, t);
    } catch (const std::exception &) { // no thread, or no room to keep it
      std::lock_guard<std::mutex> hold(queue.lock);
      --queue.running;
      break;
    }
  }
  worker(0);
  for (std::thread &t : threads) t.join();
  progress_stop();

  if (failed > 0 && several)
    std::fprintf(stderr, "krelby: %zu of %zu files failed\n", failed.load(), sources.size());
  return failed > 0 ? 1 : 0;
}

int32_t encoder_threads(const run_options *o, size_t sources, size_t cores) {
  size_t jobs = jobs_of(o, sources, cores);
  // Jobs times threads stays within kMaxThreadsInAll: fewer threads each.
  size_t most = std::max<size_t>(1, kMaxThreadsInAll / jobs);
  if (o->threads > 0)
    return static_cast<int32_t>(std::min<size_t>(o->threads, most));
  size_t each = std::max<size_t>(1, cores / jobs);
  return lib_encoder_threads(0, static_cast<unsigned>(std::min<size_t>({each, 16, most})));
}

int run_named(const std::vector<std::string> &sources, const run_options *o) {
  cli_params params = kCliDefaults;
  if (o->rate_given) params.rate_percent = o->rate;
  if (o->amp_given) params.max_amp = o->amp;
  if (o->bits_given) params.out_bits = o->bits;
  clamp_params(&params);
  // A rate in Hz stands in for the percent; each source settles it
  // against its own rate.
  if (o->hz != 0) {
    params.rate_percent = 0;
    params.rate_hz = o->hz;
  }
  if (!check_output_dir(o)) return 1;

  // Two sources that would write the same output refuse the whole run.
  // With the amp chosen from the source the names are compared up to the
  // amp: they could meet.
  std::vector<std::string> outputs;
  for (const std::string &source : sources) {
    std::string name =
        output_name_for(source.c_str(), &params, o->gain == kGainGiven ? params.max_amp : 0,
                        name_tag(o));
    outputs.push_back(o->output_dir.empty() ? name : in_folder(o->output_dir, name));
  }
  if (refuse_collisions(sources, outputs)) return 1;
  std::vector<std::vector<std::string>> written;
  for (const std::string &wav : outputs) {
    written.push_back({wav, make_code_name(wav)});
    if (o->plot)
      written.back().push_back(plot_name(wav));
  }
  if (!o->output_name.empty()) {
    // One source, and its names are given: standard output is no file.
    std::string preview = preview_name_for(o->output_name);
    written = {{}};
    if (o->output_name != "-") written[0] = {o->output_name, preview};
    if (o->plot) written[0].push_back(plot_name(preview));
    if (o->c_array) written[0].push_back(c_include_name_for(o->output_name));
  }
  if (refuse_outputs_as_sources(sources, written, o->gain != kGainGiven))
    return 1;
  run_options each = *o;
  each.threads = encoder_threads(o, sources.size(), cores());
  each.spare_core = cores() / jobs_of(o, sources.size(), cores()) >= 2;
  return run_jobs(sources, o, [&](const char *path, console *con) {
    return convert_file(path, params, &each, con);
  });
}

int run_decode(const std::vector<std::string> &sources, const run_options *o) {
  if (o->bits_given && (o->bits < 2 || o->bits > 8)) {
    std::fprintf(stderr, "krelby: --bits accepts 2 to 8 with --decode, not %d\n", o->bits);
    return 1;
  }
  if (!check_output_dir(o)) return 1;
  // Standard input has no name that tells its bit depth.
  for (const std::string &source : sources)
    if (!o->bits_given && names_stdin(source.c_str())) {
      std::fprintf(stderr, "%s\n", decode_stdin_needs_bits_line(source.c_str()).c_str());
      return 1;
    }
  std::vector<std::string> outputs;
  for (const std::string &source : sources) {
    std::string name = decoded_name(source.c_str());
    outputs.push_back(o->output_dir.empty() ? name : in_folder(o->output_dir, name));
  }
  if (refuse_collisions(sources, outputs)) return 1;
  std::vector<std::vector<std::string>> written;
  for (const std::string &wav : outputs) {
    written.push_back({wav});
    if (o->plot)
      written.back().push_back(plot_name(wav));
  }
  if (refuse_outputs_as_sources(sources, written, false))
    return 1;
  return run_jobs(sources, o, [&](const char *path, console *con) {
    return decode_file(path, o, con);
  });
}
