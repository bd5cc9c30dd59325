# cpack -G DEB in a build tree: one Debian package with what cmake --install
# writes (the plug-in, its headers, the pkg-config file and CMake package,
# ts_play and its man page). Configure with -DCMAKE_INSTALL_PREFIX=/usr for
# Debian's multiarch library folder. dpkg-shlibdeps names the packages of the
# shared libraries the plug-in and the host need (ACE, the C++ runtime).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ts-file-source)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ts_file_source developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MPEG-2 transport stream file source plug-in and its reference host")
set(CPACK_PACKAGE_DESCRIPTION
  "A source-filter plug-in that a media playback host loads to replay MPEG-2 Transport Stream recordings: \
paced by their PCRs, with seeking, trick play and frame steps; with its headers, pkg-config file and CMake \
package, and ts_play, the reference host.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
