# The Debian package: `cpack -G DEB` in the build folder, after a build. One package holds
# the programs, the client library, the class libraries with their headers and the CMake
# and pkg-config files. Its dependencies come from dpkg-shlibdeps on the binaries. For
# libkvodbcli.so the package activates the ldconfig trigger (CPack's own maintainer scripts
# call ldconfig as well).
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connection editor and client class libraries of the kvodb database client")
set(CPACK_PACKAGE_DESCRIPTION
  "Velmora edits the named connections of the kvodb database client
(velmora-editor, velmora) and carries the class libraries client programs
build on (KvoUtils, KvoCliStl), the client library libkvodbcli.so with its
embedded engine on SQLite, and the server administration tool kvodb-admin.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/velmora")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

# The package's changelog, compressed as Debian keeps it.
if(KVO_GZIP)
  set(changelog ${PROJECT_BINARY_DIR}/package/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${KVO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    COMMENT "Package changelog")
  add_custom_target(kvo_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora COMPONENT Runtime)
endif()
include(CPack)
