# libkrelby: the conversion behind the C API of include/krelby/krelby.h, as
# a shared library (libkrelby.so.1, exporting the API alone) and a static
# one (libkrelby.a, holding every room it is built from), with its
# pkg-config file and the Python module over it.
#
# Both are built from the rooms' own libraries, which are compiled as
# position-independent code for it; -fno-semantic-interposition keeps the
# code the command line links as fast as before (no call within a room is
# made through the PLT).
include(CheckCXXCompilerFlag)
include(GNUInstallDirs)
set(krelby_lib_rooms krelby_wav krelby_dpcm krelby_search krelby_resample krelby_quality
    krelby_plot krelby_safe_write krelby_convert krelby_lib)
set_target_properties(${krelby_lib_rooms} PROPERTIES POSITION_INDEPENDENT_CODE ON)
check_cxx_compiler_flag(-fno-semantic-interposition KRELBY_HAS_NO_SEMANTIC_INTERPOSITION)
if(KRELBY_HAS_NO_SEMANTIC_INTERPOSITION)
  foreach(room ${krelby_lib_rooms})
    target_compile_options(${room} PRIVATE -fno-semantic-interposition)
  endforeach()
endif()

set(krelby_lib_sources lib/api.cpp lib/outputs.cpp)
set(krelby_lib_map ${PROJECT_SOURCE_DIR}/lib/krelby.map)

add_library(krelby_shared SHARED ${krelby_lib_sources})
target_include_directories(krelby_shared PUBLIC
                           $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(krelby_shared PRIVATE krelby_lib Threads::Threads)
set_target_properties(krelby_shared PROPERTIES
  OUTPUT_NAME krelby
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${krelby_lib_map})
target_link_options(krelby_shared PRIVATE -Wl,--version-script=${krelby_lib_map})
if(NOT KRELBY_SANITIZE AND NOT KRELBY_FUZZ)
  # Every symbol resolved at link time (the sanitizers' runtimes come with
  # the program that loads the library).
  target_link_options(krelby_shared PRIVATE -Wl,--no-undefined)
endif()

# The static library holds the objects of every room, so that a program
# links it alone (with what pkg-config --static names).
set(krelby_room_objects "")
foreach(room ${krelby_lib_rooms})
  list(APPEND krelby_room_objects $<TARGET_OBJECTS:${room}>)
endforeach()
add_library(krelby_static STATIC ${krelby_lib_sources} ${krelby_room_objects})
target_include_directories(krelby_static PUBLIC
                           $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(krelby_static PROPERTIES OUTPUT_NAME krelby POSITION_INDEPENDENT_CODE ON)
target_link_libraries(krelby_static INTERFACE PkgConfig::SOXR Threads::Threads ${CMAKE_DL_LIBS})

# krelby.pc, relocatable: its prefix is found from where it lies.
file(RELATIVE_PATH KRELBY_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KRELBY_PC_TO_PREFIX "${KRELBY_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/lib/krelby.pc.in ${CMAKE_CURRENT_BINARY_DIR}/krelby.pc @ONLY)

# The Python module in the build folder, pointing at this build's library
# (the installed copy points at the installed one: cmake/package.cmake).
set(KRELBY_LIBRARY_PATH "$<TARGET_FILE:krelby_shared>")
configure_file(${PROJECT_SOURCE_DIR}/python/krelby.py ${CMAKE_CURRENT_BINARY_DIR}/python/krelby.py.in
               @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python/krelby.py
     INPUT ${CMAKE_CURRENT_BINARY_DIR}/python/krelby.py.in)
