# Included by CMakeLists.txt when PELORA_INSTALL is on.
# Installation: headers, the libraries, a CMake package, a pkg-config file,
# the tool and its man page; and Debian packages of them (cpack -G DEB):
# libpelora<soname> (the shared library), libpelora-dev (headers, static
# library, CMake and pkg-config files), pelora (the tool and its FFmpeg
# module) and, where the element is built, gstreamer1.0-pelora (the
# GStreamer plugin).
include(CMakePackageConfigHelpers)
set(PELORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelora)
install(DIRECTORY pcm/include/ engine/include/ listening/include/ entry/include/ ${PELORA_GENERATED_INCLUDE}/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
set(PELORA_INSTALLED_LIBRARIES pelora_static)
if(PELORA_BUILD_SHARED)
  list(APPEND PELORA_INSTALLED_LIBRARIES pelora)
endif()
install(TARGETS ${PELORA_INSTALLED_LIBRARIES} EXPORT peloraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT peloraTargets NAMESPACE pelora:: DESTINATION ${PELORA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/peloraConfig.cmake.in ${PROJECT_BINARY_DIR}/peloraConfig.cmake
  INSTALL_DESTINATION ${PELORA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/peloraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/peloraConfig.cmake ${PROJECT_BINARY_DIR}/peloraConfigVersion.cmake
  DESTINATION ${PELORA_CMAKE_DIR} COMPONENT dev)

# Under /usr the paths are written out, so that pkg-config recognises the
# system directories and leaves them off the flags. Elsewhere they are
# relative to the .pc file, so that the installed tree can move; and as the
# library is not where the loader looks (nor is ldconfig run by an install),
# programs linked through pkg-config record where it is.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  file(RELATIVE_PATH PELORA_PC_${dir} "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_${dir}}")
  if(PELORA_PC_${dir} STREQUAL "")
    set(PELORA_PC_${dir} "\${prefix}")
  elseif(PELORA_PC_${dir} MATCHES "^\\.\\.")  # outside the prefix: as given
    set(PELORA_PC_${dir} "${CMAKE_INSTALL_FULL_${dir}}")
  else()
    set(PELORA_PC_${dir} "\${prefix}/${PELORA_PC_${dir}}")
  endif()
endforeach()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR PELORA_PC_LIBDIR MATCHES "^/")
  set(PELORA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH PELORA_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" PELORA_PC_UP "${PELORA_PC_UP}")
  set(PELORA_PC_PREFIX "\${pcfiledir}/${PELORA_PC_UP}")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PELORA_PC_RPATH "")
else()
  set(PELORA_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()
# What a static link needs beyond libpelora.a: the C++ runtime and libm (a C
# program's link does not bring them), and the loudness measure.
set(PELORA_PC_LIBS_PRIVATE "")
foreach(library IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT library IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT library MATCHES "^gcc")
    string(APPEND PELORA_PC_LIBS_PRIVATE " -l${library}")
  endif()
endforeach()
set(PELORA_PC_REQUIRES_PRIVATE "")
if(PELORA_LOUDNESS)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PELORA_PC_EBUR128 QUIET libebur128)
  endif()
  if(PELORA_PC_EBUR128_FOUND)
    set(PELORA_PC_REQUIRES_PRIVATE libebur128)
  else()
    string(PREPEND PELORA_PC_LIBS_PRIVATE "-lebur128")
  endif()
endif()
string(STRIP "${PELORA_PC_LIBS_PRIVATE}" PELORA_PC_LIBS_PRIVATE)
configure_file(cmake/pelora.pc.in ${PROJECT_BINARY_DIR}/pelora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pelora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian wants man pages compressed, and reproducibly (no name or time). In
# the build tree it goes to share/man beside bin/, where man finds it for a
# tool found on PATH: with build/release/bin on PATH, `man pelora` works.
find_program(GZIP_PROGRAM gzip REQUIRED)
if(PELORA_BUILD_CLI)
  set(PELORA_BUILD_MAN ${PROJECT_BINARY_DIR}/share/man/man1/pelora.1.gz)
  add_custom_command(OUTPUT ${PELORA_BUILD_MAN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/cli/pelora.1 > ${PELORA_BUILD_MAN}
    DEPENDS ${PROJECT_SOURCE_DIR}/cli/pelora.1 VERBATIM)
  add_custom_target(pelora_man ALL DEPENDS ${PELORA_BUILD_MAN})
  install(FILES ${PELORA_BUILD_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# Each package carries the copyright file and changelog Debian requires.
# Debian names a library's package after its soname (libpelora.so.0.2: libpelora0.2).
set(PELORA_DEB_LIB libpelora${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
if(TARGET pelora)
  get_target_property(PELORA_SOVERSION pelora SOVERSION)
  set(PELORA_DEB_LIB libpelora${PELORA_SOVERSION})
endif()
configure_file(cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(pelora_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
foreach(component_package IN ITEMS "lib;${PELORA_DEB_LIB}" "dev;libpelora-dev" "tool;pelora")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES cmake/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
if(TARGET gstpelora)
  install(FILES cmake/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/gstreamer1.0-pelora COMPONENT gstreamer)
endif()

set(CPACK_PACKAGE_NAME pelora)
set(CPACK_PACKAGE_VENDOR "pelora")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)  # SPDX; the .debs say it in their copyright file
set(CPACK_PACKAGE_CONTACT "pelora developers <dev@pelora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
if(TARGET gstpelora)
  list(APPEND CPACK_COMPONENTS_ALL gstreamer)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each description: a summary line, then the long text (CPack indents it).
# CPack puts the project's summary before a component's description unless
# the summary is its placeholder one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pelora built using CMake")
set(PELORA_DEB_ABOUT
  "pelora finds the pitch period of speech with an average-magnitude-difference\nsearch, removes or repeats whole periods and joins them with a crossfade,\nso that audiobooks, lectures and synthetic speech play faster or slower at\ntheir own pitch.")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${PELORA_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The loader's cache is refreshed by dpkg's trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "speech speed changer keeping pitch (shared library)\n${PELORA_DEB_ABOUT}\n\nThis package holds the shared library.")
# 0.1.0 was one package holding the library, headers and tool; these take
# over its files, so an upgrade from it installs cleanly.
set(CPACK_DEBIAN_LIB_PACKAGE_REPLACES "pelora (<< 0.2.0)")
set(CPACK_DEBIAN_LIB_PACKAGE_BREAKS "pelora (<< 0.2.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "pelora (<< 0.2.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "pelora (<< 0.2.0)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpelora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PELORA_DEB_LIB} (= ${PROJECT_VERSION})")
if(PELORA_LOUDNESS)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libebur128-dev")  # for the static library
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "speech speed changer keeping pitch (development files)\n${PELORA_DEB_ABOUT}\n\nThis package holds the headers, the static library and the CMake and\npkg-config files.")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME pelora)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "speech speed changer keeping pitch (command-line tool)\n${PELORA_DEB_ABOUT}\n\nThis package holds the pelora tool, which reads and writes audio files of\nevery common format, keeping their tags, cover art and chapters.")
# The plugin carries the library statically: it needs GStreamer alone.
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-pelora)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "speech speed changer keeping pitch (GStreamer plugin)\n${PELORA_DEB_ABOUT}\n\nThis package holds the GStreamer element pelora, which gives players built\non GStreamer (playbin's audio-filter) pitch-kept speed change, by its\ntempo property or by the playback rate of a seek.")
include(CPack)
