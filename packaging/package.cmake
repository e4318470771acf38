# The Debian package (cpack -G DEB in the build directory): the agent, its systemd unit, an example
# environment file, and the two directories the service may write: /etc/halvex for the secret file and
# /var/lib/halvex for staged builds. The maintainer scripts hand both to the service user.

set(HALVEX_PACKAGE_MAINTAINER "Halvex agent maintainers <halvex-agent@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(pkg ${CMAKE_CURRENT_LIST_DIR})
set(pkg_build ${CMAKE_BINARY_DIR}/packaging)

configure_file(${pkg}/agent.env.in ${pkg_build}/agent.env @ONLY)
# Empty directories to install with their own modes.
file(MAKE_DIRECTORY ${pkg_build}/dirs/halvex)

install(TARGETS halvex-agent RUNTIME DESTINATION bin)
install(FILES ${pkg}/halvex-agent.service DESTINATION /lib/systemd/system)
install(FILES ${pkg}/halvex.sysusers DESTINATION lib/sysusers.d RENAME halvex.conf)
install(DIRECTORY ${pkg_build}/dirs/halvex DESTINATION /etc
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY ${pkg_build}/dirs/halvex DESTINATION /var/lib
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${pkg_build}/agent.env DESTINATION /etc/halvex PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/halvex-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvex-agent)
set(CPACK_PACKAGE_VERSION ${HALVEX_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves this machine's Ollama models to the Tessoran broker")
# Debian wants description lines under 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A small daemon that makes the local Ollama server available to a remote\n"
    "broker over one outbound WebSocket: it announces the installed models,\n"
    "runs the broker's requests under its concurrency limit and streams the\n"
    "answers back. It listens on no port of its own.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVEX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The broker's and the auth service's certificates are checked against the system's roots.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, adduser | systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg}/debian/postinst ${pkg}/debian/prerm ${pkg}/debian/postrm ${pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
