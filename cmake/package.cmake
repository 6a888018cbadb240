# What `cmake --install` puts where, and the packages cpack makes of it: a
# .tar.gz and a .deb on Linux, a .zip on Windows.
include(GNUInstallDirs)

if(WIN32)
  # One folder to unpack anywhere: the program beside its DLLs and its texts,
  # the texts named so that a double click opens them.
  install(TARGETS krelby RUNTIME DESTINATION .)
  # Every text with CR LF line ends, as Windows' editors expect; the README
  # begins with how to run the program from a console.
  set(texts ${CMAKE_CURRENT_BINARY_DIR}/texts)
  set(krelby_texts "")
  function(krelby_crlf source name)
    set(out ${texts}/${name})
    set(args -DIN=${source} -DOUT=${out})
    set(depends ${source} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
    if(ARGN)
      list(APPEND args -DPREFACE=${ARGN})
      list(APPEND depends ${ARGN})
    endif()
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${texts}
                       COMMAND ${CMAKE_COMMAND} ${args} -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
                       DEPENDS ${depends}
                       VERBATIM)
    install(FILES ${out} DESTINATION .)
    set(krelby_texts ${krelby_texts} ${out} PARENT_SCOPE)
  endfunction()
  krelby_crlf(${PROJECT_SOURCE_DIR}/README.md README.md ${PROJECT_SOURCE_DIR}/cmake/windows-readme.md)
  krelby_crlf(${PROJECT_SOURCE_DIR}/docs/manual.md manual.md)
  krelby_crlf(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)

  # The man page as plain text, where groff can render it; else the page itself.
  find_program(KRELBY_GROFF groff)
  if(KRELBY_GROFF)
    set(manual ${CMAKE_CURRENT_BINARY_DIR}/krelby.txt)
    add_custom_command(
      OUTPUT ${manual}
      COMMAND sh -c "\"$0\" -t -man -Tascii -P-cbou \"$1\" > \"$2\"" ${KRELBY_GROFF}
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/krelby.1 ${manual}
      DEPENDS docs/krelby.1
      VERBATIM)
    krelby_crlf(${manual} krelby.txt)
  else()
    krelby_crlf(${PROJECT_SOURCE_DIR}/docs/krelby.1 krelby.1)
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
    krelby_crlf(${KRELBY_SOXR_LICENCES}/LICENCE libsoxr-LICENCE.txt)
    krelby_crlf(${KRELBY_SOXR_LICENCES}/COPYING.LGPL libsoxr-COPYING.LGPL.txt)
  endif()

  # libsndfile (LGPL) and the codec libraries it reads through (mpg123 and
  # lame LGPL, libogg, libvorbis, FLAC and opus BSD-like) ship the same way:
  # each as its own DLL, with the licence texts of the library it is of as
  # LIBRARY-FILE.txt. .ci/sndfile-deps lists the DLLs that libsndfile needs
  # under its prefix, one "DLL LIBRARY" a line.
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KRELBY_SNDFILE QUIET sndfile)
  endif()
  if(KRELBY_SNDFILE_FOUND)
    list(GET KRELBY_SNDFILE_LIBRARY_DIRS 0 sndfile_libdir)
    get_filename_component(sndfile_prefix ${sndfile_libdir} DIRECTORY)
    set(sndfile_dlls ${sndfile_prefix}/share/sndfile-deps/dlls.txt)
    if(NOT EXISTS ${sndfile_dlls})
      message(FATAL_ERROR "libsndfile for Windows needs the list of its DLLs, ${sndfile_dlls}, "
                          "as .ci/sndfile-deps writes it")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sndfile_dlls})
    file(STRINGS ${sndfile_dlls} lines)
    set(licensed "")
    foreach(line IN LISTS lines)
      string(REPLACE " " ";" fields "${line}")
      list(GET fields 0 dll)
      list(GET fields 1 library)
      set(dll ${sndfile_prefix}/bin/${dll})
      file(GLOB licence_texts ${sndfile_prefix}/share/licenses/${library}/*)
      if(NOT EXISTS ${dll} OR NOT licence_texts)
        message(FATAL_ERROR "libsndfile for Windows needs ${dll} and its licence in "
                            "${sndfile_prefix}/share/licenses/${library}")
      endif()
      add_custom_command(TARGET krelby POST_BUILD
                         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} $<TARGET_FILE_DIR:krelby>
                         VERBATIM)
      install(FILES ${dll} DESTINATION .)
      if(NOT library IN_LIST licensed)
        list(APPEND licensed ${library})
        foreach(text IN LISTS licence_texts)
          get_filename_component(name ${text} NAME)
          krelby_crlf(${text} ${library}-${name}.txt)
        endforeach()
      endif()
    endforeach()
  endif()
  add_custom_target(krelby_texts ALL DEPENDS ${krelby_texts})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  install(TARGETS krelby RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/krelby.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/krelby.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME krelby)
  install(FILES README.md docs/manual.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(TARGET krelby_shared)
    # libkrelby (shared and static), its header, its pkg-config file and the
    # Python module over it. They go into the one krelby package with the
    # program rather than packages of their own: one package is simpler for
    # users (one install gives the program, the library and the module, of
    # one version always), and the library is small beside what it needs.
    install(TARGETS krelby_shared krelby_static
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES include/krelby/krelby.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/krelby)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/krelby.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    # Where Debian's python3 looks for modules under the prefix /usr (the
    # .deb's); elsewhere, name the folder or set PYTHONPATH.
    set(KRELBY_PYTHON_DIR "${CMAKE_INSTALL_LIBDIR}/python3/dist-packages"
        CACHE STRING "Folder under the prefix for the Python module krelby.py")
    # The module is told the path of the library installed with it, under
    # the prefix of the install itself (the .deb's is /usr, whatever the
    # build's was).
    if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
      set(krelby_libdir_at_install ${CMAKE_INSTALL_LIBDIR})
    else()
      set(krelby_libdir_at_install "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    set(krelby_installed_py ${CMAKE_CURRENT_BINARY_DIR}/installed/krelby.py)
    install(CODE "
      set(KRELBY_LIBRARY_PATH \"${krelby_libdir_at_install}/libkrelby.so.${PROJECT_VERSION_MAJOR}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/python/krelby.py\" \"${krelby_installed_py}\" @ONLY)
    ")
    install(FILES ${krelby_installed_py} DESTINATION ${KRELBY_PYTHON_DIR})
    # The library's own dependencies, like the program's, are read off it
    # by dpkg-shlibdeps; its shlibs file lets packages built on it depend
    # on this one.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  endif()
  set(CPACK_GENERATOR TGZ DEB)
  # The tarball's README.txt, naming what the program needs at run time.
  set(CPACK_KRELBY_TARBALL_README ${PROJECT_SOURCE_DIR}/cmake/tarball-README.txt.in)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/tarball_readme.cmake)
  # The .deb, installed under /usr: its dependencies (libsoxr, the C library)
  # read off the program by dpkg-shlibdeps, which needs dpkg-dev and file.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libsndfile is loaded when the first source other than a WAV is opened,
  # so dpkg-shlibdeps cannot see it: named here.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsndfile1 (>= 1.0.28)")
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_PACKAGE_CONTACT "the krelby developers")
  # The summary line comes first by itself; this is the text below it.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
         "krelby runs a sound file through a simulated 1-bit delta modulator and\n"
         "writes the decoded waveform as a 16-bit mono WAV and the 1-bit code\n"
         "packed eight steps to a byte.\n"
         "The package also holds libkrelby, the same conversion as a C library\n"
         "(with its header and pkg-config file), and the Python module krelby.")
endif()

set(CPACK_PACKAGE_NAME krelby)
set(CPACK_PACKAGE_VENDOR "the krelby developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "1-bit delta modulation of sound files")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
include(CPack)
