# The release server and the key that signs releases are settings of the build: with no address
# or no key, no update check runs.
set(VORNETH_UPDATER_HOST "" CACHE STRING "Release server address (https); its latest-linux.json is the release manifest")
set(VORNETH_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public key file that matches the release signing key")
set(VORNETH_UPDATER_PLATFORM_KEYS "linux-x86_64-installer;linux-x86_64" CACHE STRING "Manifest platform keys, tried in order")
if(VORNETH_UPDATER_HOST AND NOT VORNETH_UPDATER_HOST MATCHES "^https://[^ ?#]+$")
  message(FATAL_ERROR "VORNETH_UPDATER_HOST must be an https address without query")
endif()
string(REGEX REPLACE "/+$" "" VORNETH_UPDATER_MANIFEST_URL "${VORNETH_UPDATER_HOST}")
if(VORNETH_UPDATER_MANIFEST_URL)
  string(APPEND VORNETH_UPDATER_MANIFEST_URL "/latest-linux.json")
endif()
string(REPLACE ";" "\", \"" VORNETH_UPDATER_PLATFORM_KEY_LIST "${VORNETH_UPDATER_PLATFORM_KEYS}")
# Tests point the updater at their own server, key and certificate authority through the
# environment; release builds ignore those variables.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(VORNETH_UPDATER_TEST_OVERRIDES 0)
else()
  set(VORNETH_UPDATER_TEST_OVERRIDES 1)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.h.in" "${PROJECT_BINARY_DIR}/generated/app/updater/build_config.h")
