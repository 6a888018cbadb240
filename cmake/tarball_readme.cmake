# Run by cpack once the files are staged: the tarball alone gets a README at
# its top that names what the program needs at run time (the .deb says it in
# its dependencies, and an installed tree has no place for it). The C
# library's version is the newest symbol version the staged program asks for.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  file(STRINGS "${staged}/bin/krelby" versions REGEX "^GLIBC_[0-9]+\\.[0-9]+$")
  set(KRELBY_GLIBC 0)
  foreach(v IN LISTS versions)
    string(REPLACE "GLIBC_" "" v "${v}")
    if(v VERSION_GREATER KRELBY_GLIBC)
      set(KRELBY_GLIBC ${v})
    endif()
  endforeach()
  if(NOT KRELBY_GLIBC)
    message(FATAL_ERROR "no C library version found in ${staged}/bin/krelby")
  endif()
  configure_file("${CPACK_KRELBY_TARBALL_README}" "${staged}/README.txt" @ONLY)
endif()
