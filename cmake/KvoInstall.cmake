# What `cmake --install` puts under the prefix, and the Debian package made of it.
#
#   bin/                         velmora, velmora-editor, kvodb-admin
#   lib/ (GNUInstallDirs)        libKvoPlatform.a, libKvoUtils.a, libKvoCliStl.a,
#                                libKvoPlatformQt.a, libkvodbcli.so
#   lib/cmake/Velmora/           the CMake package: find_package(Velmora) -> Velmora::KvoCliStl ...
#   lib/pkgconfig/               velmora.pc (and velmora-qt.pc for the dialog kit)
#   include/velmora/             platform/, KvoUtils/, KvoCliStl/: one include folder
#   share/man/man1/              the manual pages (when help2man is found)
#   share/velmora/examples/      the demo server's schema, records and set-up script
#
# The class libraries are static archives: a client program carries the code it uses and
# depends at run time on libkvodbcli.so only, which the entry table loads by its plain
# name (no version in the file name: it is opened with dlopen, never linked). The installed
# programs find it through their run path, relative to their own folder, so the installed
# tree can be moved as a whole.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora)
set(KVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/velmora)

# ---- headers: every header of the libraries but those internal to their sources
set(KVO_PRIVATE_HEADERS GenModules/KvoCliStl/DbDescCommon.h)
function(kvo_install_headers from to)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${from}/*.h)
  list(REMOVE_ITEM headers ${KVO_PRIVATE_HEADERS})
  list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/)
  install(FILES ${headers} DESTINATION ${KVO_INSTALL_INCLUDEDIR}/${to} COMPONENT Devel)
endfunction()
kvo_install_headers(platform platform)
kvo_install_headers(GenModules/KvoUtils KvoUtils)
kvo_install_headers(GenModules/KvoCliStl KvoCliStl)

# ---- libraries and their CMake package
foreach(lib KvoPlatform KvoUtils KvoCliStl)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${KVO_INSTALL_INCLUDEDIR}>)
endforeach()
install(TARGETS KvoPlatform KvoUtils KvoCliStl EXPORT VelmoraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Devel)
install(EXPORT VelmoraTargets NAMESPACE Velmora:: DESTINATION ${KVO_INSTALL_CMAKEDIR} COMPONENT Devel)

if(TARGET KvoPlatformQt)
  kvo_install_headers(platform/qt platform/qt)
  target_include_directories(KvoPlatformQt INTERFACE $<INSTALL_INTERFACE:${KVO_INSTALL_INCLUDEDIR}>)
  install(TARGETS KvoPlatformQt EXPORT VelmoraQtTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Devel)
  install(EXPORT VelmoraQtTargets NAMESPACE Velmora:: DESTINATION ${KVO_INSTALL_CMAKEDIR} COMPONENT Devel)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VelmoraConfig.cmake
  INSTALL_DESTINATION ${KVO_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR KVO_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VelmoraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/VelmoraConfig.cmake
  ${PROJECT_BINARY_DIR}/package/VelmoraConfigVersion.cmake
  DESTINATION ${KVO_INSTALL_CMAKEDIR} COMPONENT Devel)

# ---- pkg-config: the prefix is found from the file's own folder, so the tree can move
file(RELATIVE_PATH KVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc velmora velmora-qt)
  if(pc STREQUAL "velmora-qt" AND NOT TARGET KvoPlatformQt)
    continue()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Devel)
endforeach()

# ---- the client library and the programs
install(TARGETS kvodbcli LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
file(RELATIVE_PATH KVO_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(program velmora velmora-editor kvodb-admin)
  if(TARGET ${program})
    # The entry table loads libkvodbcli.so from the installed library folder.
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${KVO_BIN_TO_LIB}")
    if(KVO_SANITIZE)
      # Under the sanitizers dlopen is called from their runtime, and the loader then
      # searches the program's DT_RPATH but not its DT_RUNPATH.
      target_link_options(${program} PRIVATE LINKER:--disable-new-dtags)
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/kvodbcli/examples/demo.kvs
  ${PROJECT_SOURCE_DIR}/kvodbcli/examples/demo-customers.csv
  ${PROJECT_SOURCE_DIR}/kvodbcli/examples/demo-orders.csv
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/examples COMPONENT Runtime)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/kvodbcli/examples/create-demo.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/examples COMPONENT Runtime)

# ---- manual pages, made from each program's --help and --version by help2man (with the
# sections of cmake/man/<program>.h2m) and installed compressed
find_program(KVO_HELP2MAN help2man)
find_program(KVO_GZIP gzip)
if(NOT KVO_HELP2MAN OR NOT KVO_GZIP)
  message(WARNING "help2man or gzip not found: no manual pages (scripts/install-deps.sh installs them)")
else()
  set(KVO_MAN_NAME_velmora "manage the named connections of the database client")
  set(KVO_MAN_NAME_velmora-editor "edit the named connections of the database client in a window")
  set(KVO_MAN_NAME_kvodb-admin "set up and maintain servers of the kvodb engine")
  set(man_pages "")
  foreach(program velmora velmora-editor kvodb-admin)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    set(include ${PROJECT_SOURCE_DIR}/cmake/man/${program}.h2m)
    # No display is needed: --help and --version answer before any window is made.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
        ${KVO_HELP2MAN} --no-info --section=1 --name=${KVO_MAN_NAME_${program}}
        --include=${include} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${KVO_GZIP} -9nf ${page}
      DEPENDS ${program} ${include}
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(kvo_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()
