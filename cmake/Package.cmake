# The Debian package: `cpack -G DEB` (or `make package`/`ninja package`) in a
# Release build folder makes nimbrel_<version>-1_<arch>.deb.
#
#   /usr/bin/nimbrel, nimbrel-inspect, nimbrel-context-menu (beside the
#       program, where it looks for it)
#   /usr/sbin/nimbrel-filterd and its systemd unit, enabled and started by
#       the maintainer scripts (packaging/debian/) where systemd runs
#   the desktop entry, the hicolor icon, man pages, copyright, changelog
#
# Depends are computed by dpkg-shlibdeps from what the binaries link; the Qt
# platform plugins (loaded at run time, not linked) are added by name.
include(GNUInstallDirs)

set(NIMBREL_PACKAGE_MAINTAINER "Nimbrel Maintainers <maintainers@nimbrel.example.org>"
    CACHE STRING "The package's maintainer: \"Name <address>\"")
set(NIMBREL_DEBIAN_VERSION "${PROJECT_VERSION}-1")

# Directories the install makes are everybody's to read, whatever the umask
# of whoever builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(packaged ${CMAKE_BINARY_DIR}/packaging)

# Man pages and the changelog go in compressed (gzip -9n: no name, no time).
set(packaged_gz)
foreach(source man/nimbrel.1 man/nimbrel-inspect.1 man/nimbrel-context-menu.1 man/nimbrel-filterd.8
               man/nimbrel-filter-holder.8
               changelog.Debian)
  configure_file(${packaging}/${source} ${packaged}/${source} @ONLY)
  add_custom_command(OUTPUT ${packaged}/${source}.gz
    COMMAND gzip -9n -c ${packaged}/${source} > ${packaged}/${source}.gz
    DEPENDS ${packaged}/${source} VERBATIM)
  list(APPEND packaged_gz ${packaged}/${source}.gz)
endforeach()
add_custom_target(nimbrel_package_files ALL DEPENDS ${packaged_gz})
configure_file(${packaging}/copyright ${packaged}/copyright @ONLY)

install(TARGETS nimbrel nimbrel-inspect nimbrel-context-menu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# nimbrel-filterd: installed by its own folder (sbin).
install(FILES ${packaging}/nimbrel-filterd.service ${packaging}/nimbrel-filter-holder.service
        DESTINATION lib/systemd/system)
install(FILES ${packaging}/nimbrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging}/nimbrel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${packaged}/man/nimbrel.1.gz ${packaged}/man/nimbrel-inspect.1.gz
              ${packaged}/man/nimbrel-context-menu.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaged}/man/nimbrel-filterd.8.gz ${packaged}/man/nimbrel-filter-holder.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${packaged}/copyright ${packaged}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NIMBREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP servers' file trees as local folders, downloaded on demand")
# Lines of the long description stay within 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Nimbrel presents the file trees of FTP servers as local folders. A server's"
  "files show up as placeholders that take no disk space until they are"
  "opened; opening one downloads it. Pinned files stay local, renames and"
  "deletions are carried out on the server, and local changes can be uploaded."
  "."
  "The package holds the tray program, its file-manager actions, the"
  "diagnostics tool nimbrel-inspect and the service nimbrel-filterd, which"
  "owns the kernel's file events and runs as a systemd unit.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NIMBREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
