# Script mode: cmake -DDIST=<built page> -DOUT=<source to write> -DBROTLI=<brotli program> -P this
# Writes a C++ source holding every file of the built page brotli-compressed, looked up by path.
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed: no page files in ${DIST}")
endif()

set(work "${OUT}.d")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

set(arrays "")
set(entries "")
set(index 0)
foreach(rel ${files})
  set(packed "${work}/${index}.br")
  execute_process(COMMAND "${BROTLI}" --quality=11 --force --output=${packed} "${DIST}/${rel}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "embed: brotli failed on ${rel}")
  endif()
  file(SIZE "${DIST}/${rel}" plain_size)
  file(READ "${packed}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(16) const unsigned char asset_${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"/${rel}\", {asset_${index}, sizeof(asset_${index})}, ${plain_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from the built page; do not edit.
#include \"web/page_assets.h\"

namespace {
${arrays}
const vorneth::platform::EmbeddedAsset table[] = {
${entries}};
}  // namespace

namespace vorneth::web {
std::span<const platform::EmbeddedAsset> page_assets() { return table; }
}  // namespace vorneth::web
")
file(RENAME "${OUT}.tmp" "${OUT}")
file(REMOVE_RECURSE "${work}")
