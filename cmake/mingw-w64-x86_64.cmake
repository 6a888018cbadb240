# Cross-build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
#
# The -posix compilers: their thread model has std::thread. Programs link the
# MinGW runtime (libgcc, libstdc++, winpthread) statically, so that a DLL
# beside the .exe is only ever one of the project's own dependencies.
#
# Libraries built with this toolchain (libsoxr) are installed under one
# prefix, given as -DKRELBY_WIN_DEPS=DIR. CMake and pkg-config look for
# libraries there and in the MinGW root only, never among the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KRELBY_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KRELBY_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRELBY_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KRELBY_MINGW_TRIPLET}-windres)

# -static takes every library the compiler driver adds (winpthread among
# them) from its static archive. Import libraries named by full path, as
# pkg-config's results become in CMake, still link their DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KRELBY_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${KRELBY_MINGW_TRIPLET})
if(KRELBY_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KRELBY_WIN_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${KRELBY_WIN_DEPS})
  # Only the Windows libraries' .pc files: the host's would name Linux ones.
  set(ENV{PKG_CONFIG_LIBDIR} ${KRELBY_WIN_DEPS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
