# The Debian package of the server (`make package`, or `cpack -G DEB` in the build tree):
# the binary, the built console under /usr/share/quendo/web, the production
# configuration under /etc/quendo (conffiles), the systemd units (the server, the daily
# database copy) and the maintainer scripts of packaging/.
set(QUENDO_PKG ${QUENDO_ROOT}/packaging)
# Installing (and so packaging) takes the server as built, without building every other
# target first: `make package` builds the tree before, and the package test runs in a tree
# built for the tests, where the benchmarks are not built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS quendo RUNTIME DESTINATION bin)
# The console as built into web/dist (QUENDO_WEB_DIST in the environment of the
# packaging run names another build of it). Packaging without it stops with the reason:
# a package whose unit serves an empty directory would answer 404 at /.
set(QUENDO_WEB_DIST ${QUENDO_ROOT}/web/dist CACHE PATH "The built console the package installs")
install(CODE "
  set(dist \"\$ENV{QUENDO_WEB_DIST}\")
  if(NOT dist)
    set(dist \"${QUENDO_WEB_DIST}\")
  endif()
  if(NOT EXISTS \"\${dist}/index.html\")
    message(FATAL_ERROR \"the console is not built: \${dist}/index.html is missing (build it with make web)\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/quendo/web\" TYPE DIRECTORY
       FILES \"\${dist}/\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
")
file(GLOB QUENDO_PROD_CONFIGS CONFIGURE_DEPENDS ${QUENDO_PKG}/etc/prod/*.toml)
install(FILES ${QUENDO_PROD_CONFIGS} DESTINATION /etc/quendo/prod)
install(FILES ${QUENDO_ROOT}/configs/menu.json ${QUENDO_ROOT}/configs/rbac_model.conf
        DESTINATION /etc/quendo)
# Operator settings, applied after prod and before the signing key.
install(DIRECTORY DESTINATION /etc/quendo/local)
install(FILES ${QUENDO_PKG}/quendo.service ${QUENDO_PKG}/quendo-backup.service ${QUENDO_PKG}/quendo-backup.timer
        DESTINATION /lib/systemd/system)
# The daily copy of the SQLite database that quendo-backup.timer runs.
install(PROGRAMS ${QUENDO_PKG}/quendo-backup DESTINATION lib/quendo)

# Every file under /etc is a conffile: dpkg keeps an operator's edits on upgrade.
set(conffiles /etc/quendo/menu.json /etc/quendo/rbac_model.conf)
foreach(f ${QUENDO_PROD_CONFIGS})
  get_filename_component(name ${f} NAME)
  list(APPEND conffiles /etc/quendo/prod/${name})
endforeach()
list(JOIN conffiles "\n" conffiles)
file(WRITE ${CMAKE_BINARY_DIR}/package/conffiles "${conffiles}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quendo)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "quendo maintainers <quendo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "岱徕小程序 HTTP/JSON API server")
set(CPACK_PACKAGE_DESCRIPTION
    "The API server of the administration console and the mini program, as a systemd service on SQLite.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies from dpkg-shlibdeps; passwd brings useradd for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUENDO_PKG}/postinst ${QUENDO_PKG}/prerm ${QUENDO_PKG}/postrm ${CMAKE_BINARY_DIR}/package/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Packages land in the build tree; the source tree stays clean.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
