# Install rules (GNU install directories) and the Debian package:
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake -G DEB -B <folder>
# The program carries its images and font inside; around it go the desktop
# entry, the icons, the AppStream metadata, the manual page and the Debian
# documents. The OTA server's certificate and key are never installed: every
# installation makes its own pair when the tool first starts.
include(GNUInstallDirs)

set(TESSARO_APP_ID com.quorvane.Tessaro)
set(TESSARO_HOMEPAGE "" CACHE STRING
    "The project's web page, for the package and the AppStream metadata (none yet: left out)")
# AppStream wants a web address for a screenshot. Until docs/screenshot.png is
# published somewhere, the default is a placeholder under a reserved domain.
set(TESSARO_SCREENSHOT_URL "https://tessaro.example.org/screenshot.png" CACHE STRING
    "Where docs/screenshot.png is published, for the AppStream metadata")
set(TESSARO_PACKAGE_MAINTAINER "Tessaro maintainers <maintainers@tessaro.example.org>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")

set(dist ${PROJECT_SOURCE_DIR}/dist)
set(generated ${PROJECT_BINARY_DIR}/dist)
execute_process(COMMAND date -u -R -d "${TESSARO_RELEASE_DATE} 12:00"
    OUTPUT_VARIABLE TESSARO_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(TESSARO_HOMEPAGE_ELEMENT "")
if(TESSARO_HOMEPAGE)
    set(TESSARO_HOMEPAGE_ELEMENT "<url type=\"homepage\">${TESSARO_HOMEPAGE}</url>")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESSARO_HOMEPAGE}")
endif()
configure_file(${dist}/${TESSARO_APP_ID}.metainfo.xml.in ${generated}/${TESSARO_APP_ID}.metainfo.xml @ONLY)
configure_file(${dist}/tessaro.1.in ${generated}/tessaro.1 @ONLY)
configure_file(${dist}/changelog.in ${generated}/changelog @ONLY)

# Debian wants both compressed at the highest level, without a name or a time
# stamp in the header, so that every build gives the same bytes.
set(compressed)
foreach(name tessaro.1 changelog)
    add_custom_command(OUTPUT ${generated}/${name}.gz
        COMMAND gzip -9nc ${generated}/${name} > ${generated}/${name}.gz
        DEPENDS ${generated}/${name} VERBATIM)
    list(APPEND compressed ${generated}/${name}.gz)
endforeach()
add_custom_target(tessaro_dist ALL DEPENDS ${compressed})

install(TARGETS tessaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${dist}/${TESSARO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${dist}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${generated}/${TESSARO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${generated}/tessaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's place for them is named after the package, not the project.
install(FILES ${dist}/copyright ${generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "commission and maintain networked grow-light lamps")
set(CPACK_PACKAGE_DESCRIPTION "\
Tessaro finds the Quorvane grow-light lamps (M7, OV and WK families) of a
greenhouse on the local network, shows them grouped by lamp group, and
changes the selected lamps: light intensities, groups, schedules, wired and
Wi-Fi network settings and names. It blinks lamps so that they can be found,
reboots them, restores factory settings and updates the firmware of many
lamps at once.

It runs as an ordinary user. The lamps must be on a network the workstation
broadcasts to.")
set(CPACK_PACKAGE_CONTACT "${TESSARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# The package of this build, checked (scripts/package.sh --check): lintian, the
# validators, and the installed program run and ended by SIGTERM.
add_test(NAME package COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/package.sh --check)
set_tests_properties(package PROPERTIES
    ENVIRONMENT "TESSARO_BUILD_DIR=${PROJECT_BINARY_DIR}"
    SKIP_RETURN_CODE 77
    LABELS package
    TIMEOUT 300)
