# Script mode: cmake -DSVG=<icon> -DSIZE=<pixels> -DOUT=<source to write> -DRSVG=<rsvg-convert>
#              -DFFMPEG=<ffmpeg> -P this
# Draws the icon at SIZE × SIZE and writes a C++ source holding its 8-bit RGBA pixels (alpha not
# premultiplied, rows top to bottom), so the window has its icon without reading a file.
set(work "${OUT}.d")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${RSVG}" -w ${SIZE} -h ${SIZE} -o "${work}/icon.png" "${SVG}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "icon: rsvg-convert failed on ${SVG}")
endif()
execute_process(COMMAND "${FFMPEG}" -v error -y -i "${work}/icon.png" -f rawvideo -pix_fmt rgba "${work}/icon.rgba"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "icon: ffmpeg could not read the ${SIZE} px icon")
endif()
file(SIZE "${work}/icon.rgba" size)
math(EXPR expected "${SIZE} * ${SIZE} * 4")
if(NOT size EQUAL expected)
  message(FATAL_ERROR "icon: ${size} bytes of pixels, expected ${expected}")
endif()
file(READ "${work}/icon.rgba" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from the icon's artwork; do not edit.
#include \"resources/icons/window_icon.h\"

namespace vorneth::resources {
namespace {
const std::uint8_t pixels[] = {${bytes}};
static_assert(sizeof(pixels) == kWindowIconSize * kWindowIconSize * 4);
}  // namespace

std::span<const std::uint8_t> window_icon() { return pixels; }

}  // namespace vorneth::resources
")
file(RENAME "${OUT}.tmp" "${OUT}")
file(REMOVE_RECURSE "${work}")
