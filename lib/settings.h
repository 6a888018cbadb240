// The C API's settings record: checked as the command line checks its
// options, and turned into the conversion room's settings. The one home of
// that mapping, for the command line and the C API alike.
#pragma once

#include <cstdint>

#include "convert/settings.h"
#include "krelby/krelby.h"
#include "lib/job.h"

// The levels against the bit depth: --start-level, and --end-level when it
// names a level. False with the code and reason in *out.
bool lib_check_levels(const krelby_settings *s, lib_outcome *out);

// The conversion room's settings for these (before the source is open: a
// rate in Hz is settled against it later). trace_thread: the optimal
// search traces back on a thread of its own, 1 or 0; -1 where the machine
// has two cores or more.
cv_settings lib_cv_settings(const krelby_settings *k, int32_t trace_thread);
