# The installed tree and the packages made from it.
#
#   lib/trelon-acars/                                   the program folder (TRELON_INSTALL_PROGRAM_DIR):
#     trelon-acars                                      the program
#     libSimConnect.so                                  our SimConnect client, loaded at run time
#     resources/trelon-acars-module/                    the in-sim module package
#     trelon-acars.manifest                             every file and link installed in the folder,
#                                                       and the version; the mark an update needs
#   bin/trelon-acars                                    a relative link to the program
#   share/applications/org.trelonvorurura.acars.desktop the launcher, also the handler of
#                                                       trelon-acars links
#   share/icons/hicolor/<size>/apps/                    the application icon
#   share/doc/trelon-acars/                             copyright and the licences of the data
#                                                       built into the program (fonts, airports)
#
# `cmake --install` lays it out under any prefix; nothing in it names the prefix, so the tree is
# relocatable. An update replaces the program folder and nothing else, so whatever must follow the
# program's version goes there; the pilot's data never does. `cpack` (or `ninja package`) makes
# two packages of it: the gzip'd tar archive trelon-acars-<version>-Linux.tar.gz (one top-level
# folder around the tree), which is the form the update client installs, and
# trelon-acars_<version>_<arch>.deb for /usr, its dependencies found by dpkg-shlibdeps from the
# libraries the program links. A copy dpkg installed is dpkg's to update: the client never writes it.

include(GNUInstallDirs)

install(TARGETS trelon-acars RUNTIME DESTINATION ${TRELON_INSTALL_PROGRAM_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/trelon-acars-module
        DESTINATION ${TRELON_INSTALL_PROGRAM_DIR}/resources)

# bin/trelon-acars: a link made here and installed as a link.
file(RELATIVE_PATH program_from_bin /prefix/bin /prefix/${TRELON_INSTALL_PROGRAM_DIR}/trelon-acars)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/bin)
file(CREATE_LINK ${program_from_bin} ${CMAKE_BINARY_DIR}/packaging/bin/trelon-acars SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/bin/trelon-acars DESTINATION bin)

set(TRELON_LINK_SCHEME "trelon-acars")
configure_file(${CMAKE_CURRENT_LIST_DIR}/trelon-acars.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/${TRELON_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TRELON_APP_ID}.desktop DESTINATION share/applications)

foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${TRELON_APP_ID}-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${TRELON_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${TRELON_APP_ID}.svg
        DESTINATION share/icons/hicolor/scalable/apps)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION share/doc/trelon-acars)
# The page's fonts come from npm with their licences; without a built page none are embedded.
foreach(font bricolage-grotesque figtree jetbrains-mono)
  install(FILES ${CMAKE_SOURCE_DIR}/ui/node_modules/@fontsource/${font}/LICENSE
          DESTINATION share/doc/trelon-acars/licenses RENAME font-${font}.txt OPTIONAL)
endforeach()

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME trelon-acars)
set(CPACK_PACKAGE_VENDOR "Trelon Vorurura")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pilot client of the virtual airline Trelon Vorurura")
set(CPACK_PACKAGE_CONTACT "Trelon Vorurura <acars@trelonvorurura.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://trelonvorurura.com")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Reached at run time, not linked: the keyring behind libsecret and GStreamer's plugins for the
# radio (HTTP source, MP3 and AAC decoders, the sound outputs).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | kwalletmanager, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-pulseaudio")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Pilot client of the virtual airline Trelon Vorurura\n Signs the pilot in, shows bids, fleet and flight plan, follows a booked flight gate\n to gate from the simulator and files the report.")
include(CPack)
