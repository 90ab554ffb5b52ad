# Installation and the Debian package. `cmake --install` lays the program out
# as a desktop program (binary, desktop entry, icons, AppStream metainfo,
# manual page, copyright and changelog); CPack's DEB generator turns that
# tree into zevrin-connect_<version>_<arch>.deb. scripts/package runs both.
include(GNUInstallDirs)

# The desktop entry, metainfo component and icon share one reverse-DNS id,
# the one the credential store's schema already uses.
set(ZEVRIN_APP_ID com.zevrin.Connect)
set(ZEVRIN_HOMEPAGE "https://zevrin.com/connect" CACHE STRING
    "The project's web address; the package's Homepage, and the base under which docs/screenshots is published")
set(ZEVRIN_MAINTAINER "Zevrin Connect maintainers <connect@zevrin.com>" CACHE STRING
    "The package's Maintainer field")
set(ZEVRIN_SCREENSHOT_URL "${ZEVRIN_HOMEPAGE}/docs/screenshots/window-connections.png")

set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)

configure_file(${pkg}/${ZEVRIN_APP_ID}.metainfo.xml.in ${gen}/${ZEVRIN_APP_ID}.metainfo.xml @ONLY)
configure_file(${pkg}/changelog.in ${gen}/changelog @ONLY)

# Debian wants the manual page and the changelog compressed, without a time
# stamp in the gzip header so that the package is reproducible.
find_program(ZEVRIN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${gen}/gz/zevrin-connect.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${pkg}/zevrin-connect.1 ${gen}/gz/zevrin-connect.1
  COMMAND ${ZEVRIN_GZIP} -9nf ${gen}/gz/zevrin-connect.1
  DEPENDS ${pkg}/zevrin-connect.1
  VERBATIM)
add_custom_command(
  OUTPUT ${gen}/gz/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${gen}/changelog ${gen}/gz/changelog
  COMMAND ${ZEVRIN_GZIP} -9nf ${gen}/gz/changelog
  DEPENDS ${gen}/changelog
  VERBATIM)
add_custom_target(zevrin_packaging_files ALL DEPENDS ${gen}/gz/zevrin-connect.1.gz ${gen}/gz/changelog.gz)

install(TARGETS zevrin-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/${ZEVRIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg}/${ZEVRIN_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Rendered from the SVG with `rsvg-convert -w 256 -h 256` for menus that
# want a bitmap.
install(FILES ${pkg}/${ZEVRIN_APP_ID}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES ${gen}/${ZEVRIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${gen}/gz/zevrin-connect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/copyright ${gen}/gz/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zevrin-connect)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zevrin-connect)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zevrin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH tunnels to backup consoles and databases, and SFTP file transfer")
set(CPACK_PACKAGE_DESCRIPTION
    "Zevrin Connect gives one user safe access to services behind an SSH server.
For each saved connection it opens a local port forward on 127.0.0.1: a
Zevrin Backup web console opens in the browser, and PostgreSQL and PostGIS
databases are reached by database tools on the local port. A two-pane file
manager copies files over SFTP, and a key tool makes Ed25519 key pairs.
Passwords can be kept in the desktop keyring through the Secret Service.")
set(CPACK_STRIP_FILES ON)
# Directories made for the package get the usual 0755, whatever the umask of
# the machine that builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEVRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZEVRIN_HOMEPAGE}")
# Depends comes from the binary's shared libraries (dpkg-shlibdeps). The
# program works without a Secret Service provider (secrets are then not
# saved), so one is only recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ZEVRIN_TESTS)
  # Builds the package from the Release build in build/release and checks it.
  # It compiles a whole second build, so it runs alone.
  add_test(NAME package_deb COMMAND ${PROJECT_SOURCE_DIR}/scripts/package --check)
  set_tests_properties(package_deb PROPERTIES RUN_SERIAL TRUE TIMEOUT 2400)
endif()
