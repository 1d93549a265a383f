# What `cmake --install` lays out under any prefix, and the Debian package made from the same
# install. The program finds everything relative to its executable (resources in
# ../share/vorneth/resources, ONNX Runtime in ../lib/vorneth), so a moved install still runs.
include(GNUInstallDirs)
set(VORNETH_HOMEPAGE "https://vorneth.app" CACHE STRING "The product site, named in the desktop metadata")

set_target_properties(vorneth PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/vorneth")
install(TARGETS vorneth RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${OnnxRuntime_LIBRARY}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/vorneth" RENAME libonnxruntime.so.1)
install(DIRECTORY "${VORNETH_RESOURCES_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/vorneth/resources")

# Link imports run yt-dlp from beside the executable. Under /usr that is the system's own (the
# package recommends it); elsewhere a link to it is placed there.
get_filename_component(system_ytdlp_dir "${VORNETH_SYSTEM_YTDLP}" DIRECTORY)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  if(NOT \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" STREQUAL \"${system_ytdlp_dir}\" AND NOT EXISTS \"\${bin}/yt-dlp\")
    message(STATUS \"Linking: \${bin}/yt-dlp\")
    file(CREATE_LINK \"${VORNETH_SYSTEM_YTDLP}\" \"\${bin}/yt-dlp\" SYMBOLIC)
  endif()")

# The desktop: its entry, the icon theme's sizes and the AppStream metadata. The entry and the
# icon are named as the window names itself (WM_CLASS, and the application id on Wayland).
set(desktop_source "${PROJECT_SOURCE_DIR}/resources/desktop")
install(FILES "${desktop_source}/vorneth.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(DIRECTORY "${VORNETH_ICON_THEME_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
install(FILES "${PROJECT_SOURCE_DIR}/resources/icons/vorneth.svg" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
configure_file("${desktop_source}/${VORNETH_APP_ID}.metainfo.xml.in"
               "${PROJECT_BINARY_DIR}/${VORNETH_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/${VORNETH_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${PROJECT_SOURCE_DIR}/resources/package/copyright" "${PROJECT_SOURCE_DIR}/CREDITS"
        "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorneth)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "vorneth <support@vorneth.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn any piano recording into a piano roll you can learn from")
set(CPACK_PACKAGE_DESCRIPTION "vorneth writes down the notes of a piano recording (an audio file, a MIDI
file or a video link) as a piano roll to practise from: slower playback, waiting for each
chord, each hand on its own, with the on-screen keyboard, a MIDI keyboard or a microphone.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORNETH_HOMEPAGE}")
# Dependencies come from the libraries the executable links; ONNX Runtime is carried privately.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (relative to the package root, where dpkg-shlibdeps runs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${CMAKE_INSTALL_LIBDIR}/vorneth")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "yt-dlp")
include(CPack)
