// Hidden files that writers now gone left behind under a set's names: a
// run killed outright (SIGKILL, a power loss) cannot remove its own. The
// next set that writes the same names removes them once its renames are
// done, under the folder's lock. A folder that may not be listed keeps
// them: they cannot be found.
#pragma once

#include <cstddef>

#include "safe_write/folder_lock.h"
#include "safe_write/safe_file.h"

namespace safe_write {

// Removes the hidden files for the set's names that writers now gone left
// in the folder k of f. Runs under the folder's lock.
void remove_abandoned(const safe_set *set, const set_folders *f, size_t k);

} // namespace safe_write
