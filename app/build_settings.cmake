# Settings of the build: where yt-dlp is updated from (the system's copy is placed beside the
# executable) and the product web site.

# Compiles `value` into the one source that reads it; a source that moved fails the configure
# instead of silently falling back to its empty default.
function(vorneth_source_setting source name value)
  set(path "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "build setting ${name}: ${path} does not exist")
  endif()
  set_property(SOURCE "${path}" APPEND PROPERTY COMPILE_DEFINITIONS "${name}=\"${value}\"")
endfunction()

set(VORNETH_YTDLP_RELEASE_BASE "https://github.com/yt-dlp/yt-dlp/releases/latest/download/"
    CACHE STRING "Download folder of yt-dlp's latest release (ends in /)")
vorneth_source_setting(import/ytdlp.cpp VORNETH_YTDLP_RELEASE_BASE "${VORNETH_YTDLP_RELEASE_BASE}")

find_program(VORNETH_SYSTEM_YTDLP yt-dlp REQUIRED)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp"
  COMMAND ${CMAKE_COMMAND} -E copy "${VORNETH_SYSTEM_YTDLP}" "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp"
  DEPENDS "${VORNETH_SYSTEM_YTDLP}")
add_custom_target(vorneth_ytdlp ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/yt-dlp")

# The product web site; its "/welcome" page opens on the first launch. Empty: no page opens.
set(VORNETH_WELCOME_SITE "" CACHE STRING "Address of the product web site")
vorneth_source_setting(start/welcome.cpp VORNETH_WELCOME_SITE "${VORNETH_WELCOME_SITE}")
# The MCP server names the site in its server information.
vorneth_source_setting(api/mcp.cpp VORNETH_WELCOME_SITE "${VORNETH_WELCOME_SITE}")
