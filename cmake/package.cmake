# What `cmake --install` puts where, and the packages cpack makes of it: a
# .tar.gz on Linux, a .zip on Windows.
include(GNUInstallDirs)

if(WIN32)
  # One folder to unpack anywhere: the program beside its DLL and its texts,
  # the texts named so that a double click opens them.
  install(TARGETS krelby RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

  # The manual as plain text, where groff can render it; else the page itself.
  find_program(KRELBY_GROFF groff)
  if(KRELBY_GROFF)
    set(manual ${CMAKE_CURRENT_BINARY_DIR}/krelby.txt)
    add_custom_command(
      OUTPUT ${manual}
      COMMAND sh -c "\"$0\" -t -man -Tascii -P-cbou \"$1\" > \"$2\"" ${KRELBY_GROFF}
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/krelby.1 ${manual}
      DEPENDS docs/krelby.1
      VERBATIM)
    add_custom_target(krelby_manual ALL DEPENDS ${manual})
    install(FILES ${manual} DESTINATION .)
  else()
    install(FILES docs/krelby.1 DESTINATION .)
  endif()

  # libsoxr is LGPL: it ships as its own DLL, with its licence. Its import
  # library, found through pkg-config, tells where it was installed.
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KRELBY_SOXR QUIET soxr)
  endif()
  if(KRELBY_SOXR_FOUND)
    list(GET KRELBY_SOXR_LIBRARY_DIRS 0 soxr_libdir)
    get_filename_component(soxr_prefix ${soxr_libdir} DIRECTORY)
    find_file(KRELBY_SOXR_DLL NAMES libsoxr.dll libsoxr-0.dll HINTS ${soxr_prefix}/bin
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(KRELBY_SOXR_LICENCES NAMES COPYING.LGPL HINTS ${soxr_prefix}/share/licenses/libsoxr
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT KRELBY_SOXR_DLL OR NOT KRELBY_SOXR_LICENCES)
      message(FATAL_ERROR "libsoxr for Windows needs its DLL in ${soxr_prefix}/bin and its "
                          "licence (LICENCE, COPYING.LGPL) in ${soxr_prefix}/share/licenses/libsoxr")
    endif()
    # Beside the .exe in the build folder too, so that it runs from there.
    add_custom_command(TARGET krelby POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KRELBY_SOXR_DLL}
                               $<TARGET_FILE_DIR:krelby>
                       VERBATIM)
    install(FILES ${KRELBY_SOXR_DLL} DESTINATION .)
    install(FILES ${KRELBY_SOXR_LICENCES}/LICENCE DESTINATION . RENAME libsoxr-LICENCE.txt)
    install(FILES ${KRELBY_SOXR_LICENCES}/COPYING.LGPL DESTINATION .
            RENAME libsoxr-COPYING.LGPL.txt)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  install(TARGETS krelby RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/krelby.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/krelby.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME krelby)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME krelby)
set(CPACK_PACKAGE_VENDOR "the krelby developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "1-bit delta modulation of WAV files")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
include(CPack)
