# What the .deb installs, and how CPack makes it: the three programs, the desktop entry and
# AppStream metainfo, the icon drawn at each size, man pages made from each program's --help.
include(GNUInstallDirs)
set(KELMO_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KELMO_PKG_OUT})

install(TARGETS kelmo_flash kelmo_scanner_emu kelmo_isp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/org.kelmo.KelmoIsp.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/org.kelmo.KelmoIsp.metainfo.xml ${KELMO_PKG_OUT}/org.kelmo.KelmoIsp.metainfo.xml @ONLY)
install(FILES ${KELMO_PKG_OUT}/org.kelmo.KelmoIsp.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/res/icons/kelmo_isp-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kelmo_isp.png)
endforeach()
set(KELMO_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kelmo-isp)  # named after the package
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${KELMO_DOCDIR})

# A native package: its changelog is changelog.gz.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${KELMO_PKG_OUT}/changelog @ONLY)
add_custom_command(OUTPUT ${KELMO_PKG_OUT}/changelog.gz
                   COMMAND sh -c "gzip -9nc '${KELMO_PKG_OUT}/changelog' > '${KELMO_PKG_OUT}/changelog.gz'"
                   DEPENDS ${KELMO_PKG_OUT}/changelog VERBATIM)
set(KELMO_DOCS ${KELMO_PKG_OUT}/changelog.gz)
install(FILES ${KELMO_PKG_OUT}/changelog.gz DESTINATION ${KELMO_DOCDIR})

find_program(HELP2MAN help2man REQUIRED)
foreach(pair "kelmo_flash|write software into a diagnostic scanner from the command line"
             "kelmo_isp|the dialog that upgrades a diagnostic scanner"
             "kelmo_scanner_emu|a diagnostic scanner on a pseudo-terminal, for tests and demos")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 program)
  list(GET parts 1 what)
  add_custom_command(OUTPUT ${KELMO_PKG_OUT}/${program}.1.gz
                     COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/man_page.sh ${HELP2MAN} $<TARGET_FILE:${program}> "${what}"
                             ${KELMO_PKG_OUT}/${program}.1.gz
                     DEPENDS ${program} ${CMAKE_SOURCE_DIR}/packaging/man_page.sh VERBATIM)
  list(APPEND KELMO_DOCS ${KELMO_PKG_OUT}/${program}.1.gz)
  install(FILES ${KELMO_PKG_OUT}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(kelmo_package_docs ALL DEPENDS ${KELMO_DOCS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmo-isp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The kelmo_isp developers <maintainers@kelmo-isp.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade a diagnostic scanner's software over USB serial")
# The extended description; CPack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Writes new scanner software (*.krn) or a new trouble-code database (*.DTC)
into the flash of a vehicle-diagnostic scanner over its USB serial port,
reads every block back, compares, and tells the operator the outcome.
.
Holds the operator's dialog (kelmo_isp), the command line for technicians
and production lines (kelmo_flash) and a scanner emulator.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelmo-isp.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened with dlopen by the collector, so the scan of linked libraries does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/dist)
include(CPack)
