# Installation layout and the Debian package (cpack -G DEB, or scripts/package.sh).
# The unit's ExecStart follows the install prefix: configure with -DCMAKE_INSTALL_PREFIX=/usr
# for the package, or keep /usr/local for an install from source.
configure_file(${CMAKE_SOURCE_DIR}/packaging/orvane-service.service.in
               ${CMAKE_BINARY_DIR}/packaging/orvane-service.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orvane-service.service
        DESTINATION lib/systemd/system)

# Manual pages orvane-service(8) and orvane-cli(8), made by help2man from the programs' own
# --help output (the OPTIONS section) and packaging/man/<program>.h2m (the other sections), so
# that a page never says other than --help; its footer names the build's version
# (cmake/man_page.cmake). Without help2man (scripts/install-deps.sh installs
# it) the pages are left out.
find_program(ORVANE_HELP2MAN help2man)
find_program(ORVANE_GZIP gzip)
set(orvane_man_pages "")
if(ORVANE_HELP2MAN AND ORVANE_GZIP)
  foreach(program orvane-service orvane-cli)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.8)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ORVANE_HELP2MAN} -DGZIP=${ORVANE_GZIP}
              -DPROGRAM=$<TARGET_FILE:${program}>
              -DINCLUDE=${CMAKE_SOURCE_DIR}/packaging/man/${program}.h2m
              -DVERSION_FILE=${ORVANE_BUILD_VERSION_DIR}/build_version.txt -DPAGE=${page}
              -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${program} ${CMAKE_SOURCE_DIR}/packaging/man/${program}.h2m
              ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake ${ORVANE_BUILD_VERSION_DIR}/build_version.txt
      COMMENT "Manual page ${program}(8) from ${program} --help"
      VERBATIM)
    list(APPEND orvane_man_pages ${page}.gz)
  endforeach()
  add_custom_target(orvane_man_pages ALL DEPENDS ${orvane_man_pages})
  install(FILES ${orvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# /usr/share/doc/orvane: the copyright file and the changelog Debian asks every package for.
# The changelog carries the build's version: cmake/build_version.cmake writes it at each build.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/packaging/changelog
          ${CMAKE_BINARY_DIR}/packaging/changelog.packed
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.packed
  COMMAND ${CMAKE_COMMAND} -E rename ${CMAKE_BINARY_DIR}/packaging/changelog.packed.gz
          ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog orvane_build_version_files
  VERBATIM)
add_custom_target(orvane_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's version is the build's, read when cpack runs (after the build) from the file
# cmake/build_version.cmake wrote with the programs, so the .deb name, its control Version and
# --version agree.
configure_file(${CMAKE_SOURCE_DIR}/packaging/cpack_version.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/cpack_version.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_version.cmake)
set(CPACK_PACKAGE_VENDOR orvane)
set(CPACK_PACKAGE_CONTACT "orvane developers <dev@orvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SD-WAN client service and its troubleshooting tool")
# The extended description's lines stay within 80 columns (Debian policy 3.4.1).
# CPack puts the summary on the first line; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The service, orvane-service, logs the device in to an organisation's
controller, links it to the organisation's other devices and gateways over
encrypted links (ICE over UDP with DTLS, or TURN over TCP with TLS), carries
their traffic through a TUN device, enforces the organisation's access rules,
resolves the overlay's host names with a local resolver and serves a local
HTTPS API. It runs as the systemd unit orvane-service.service.
.
orvane-cli shows the service's state, links and logs through that API and
logs the device in with a login key.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Library dependencies are read off the programs by dpkg-shlibdeps; the service also runs
# these programs by absolute path (routes and addresses go through netlink, not ip).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# init-system-helpers: deb-systemd-helper and deb-systemd-invoke, used by the install scripts.
# The allocator (libjemalloc2, cmake/allocator.cmake) is a library the service links, so
# dpkg-shlibdeps names it already.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
