# A folder's library is every .cpp beside its CMakeLists (recursively, tests and main.cpp left out),
# so parallel work on one folder never edits a shared source list.
function(vorneth_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/|/main\\.cpp$")
  if(NOT sources)
    # A folder with no sources yet still gives a linkable library.
    set(sources "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
endfunction()

# Every tests/*_test.cpp (unit) and tests/*_itest.cpp (integration) below dir becomes one test
# program named after its file; each is registered with ctest by its test cases. Tests find the
# source and build trees through base/tests/support (compiled in, overridable by environment).
include(GoogleTest)
function(vorneth_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*_test.cpp" "${dir}/*_itest.cpp")
  list(FILTER files INCLUDE REGEX "/tests/")
  foreach(file ${files})
    get_filename_component(stem "${file}" NAME_WE)
    get_filename_component(folder "${file}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${folder}")
    string(REPLACE "/" "_" prefix "${rel}")
    string(REPLACE "_tests" "" prefix "${prefix}")
    set(target "${prefix}_${stem}")
    add_executable(${target} "${file}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vorneth_test_support GTest::gtest_main GTest::gmock)
    if(stem MATCHES "_itest$")
      set(label integration)
    else()
      set(label unit)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label})
  endforeach()
endfunction()
