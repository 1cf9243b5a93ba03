# Installation of the tool and its manual page, and the Debian package of
# both (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# The page carries the project's version, and is installed compressed as
# Debian does with every manual page (-n: no name or time, so rebuilding
# gives the same bytes).
configure_file(doc/rawkeys.1.in rawkeys.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rawkeys.1.gz
  COMMAND gzip -9 -n -f -k rawkeys.1
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rawkeys.1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rawkeys.1.gz)

install(TARGETS rawkeys RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rawkeys.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(RAWKEYS_MAINTAINER "rawkeys maintainers <rawkeys@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rawkeys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RAWKEYS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the raw keys of the events in a raw event file")
set(CPACK_PACKAGE_DESCRIPTION
"rawkeys reads a raw event file, gzip-compressed in one or more members or
plain, and writes the rawkey of each event record, byte for byte, on a line
of its own, in file order. It stops at the first damaged record with an exit
status that names the field at fault.")
set(CPACK_STRIP_FILES ON)
# The mode CMake asks mkdir for when it makes the package's folders; the
# umask still takes bits away (scripts/package.sh packs under umask 022).
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the runtime libraries (and their versions) that the
# installed executable links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
