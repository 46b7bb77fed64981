# Installation layout and the Debian package (cpack -G DEB, or scripts/package.sh).
# The unit's ExecStart follows the install prefix: configure with -DCMAKE_INSTALL_PREFIX=/usr
# for the package, or keep /usr/local for an install from source.
configure_file(${CMAKE_SOURCE_DIR}/packaging/orvane-service.service.in
               ${CMAKE_BINARY_DIR}/packaging/orvane-service.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orvane-service.service
        DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR orvane)
set(CPACK_PACKAGE_CONTACT "orvane developers <dev@orvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "orvane SD-WAN client: orvane-service and the troubleshooting tool orvane-cli")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Library dependencies are read off the programs by dpkg-shlibdeps; the service also runs
# these programs by absolute path (routes and addresses go through netlink, not ip).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
