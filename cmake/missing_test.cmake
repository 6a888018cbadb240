# The test that stands in for a group of tests left out at configure time,
# because what they need was not found: it fails, naming what to install, so
# that a test run never passes with a group silently missing.
#   cmake -DWHAT=... -DINSTALL=... -P missing_test.cmake
message(FATAL_ERROR "${WHAT} was not found when the build was configured, so its tests were "
                    "left out: apt-get install ${INSTALL}, then configure again "
                    "(cmake -S . -B build)")
