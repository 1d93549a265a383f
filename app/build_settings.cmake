# Settings of the build: where yt-dlp is updated from (the system's copy is placed beside the
# executable) and the product web site.
set(VORNETH_YTDLP_RELEASE_BASE "https://github.com/yt-dlp/yt-dlp/releases/latest/download/"
    CACHE STRING "Download folder of yt-dlp's latest release (ends in /)")
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/ytdlp.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "VORNETH_YTDLP_RELEASE_BASE=\"${VORNETH_YTDLP_RELEASE_BASE}\"")

find_program(VORNETH_SYSTEM_YTDLP yt-dlp REQUIRED)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp"
  COMMAND ${CMAKE_COMMAND} -E copy "${VORNETH_SYSTEM_YTDLP}" "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp"
  DEPENDS "${VORNETH_SYSTEM_YTDLP}")
add_custom_target(vorneth_ytdlp ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp")

# The product web site; its "/welcome" page opens on the first launch. Empty: no page opens.
set(VORNETH_WELCOME_SITE "" CACHE STRING "Address of the product web site")
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/welcome.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "VORNETH_WELCOME_SITE=\"${VORNETH_WELCOME_SITE}\"")
