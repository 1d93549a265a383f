# Each top folder's headers are reached through an include root of their own that holds only that
# folder, so a library sees exactly the folders it links (its own and the layers below it) and an
# include of a higher layer fails to compile.
function(vorneth_expose_folder target dir)
  file(RELATIVE_PATH top "${PROJECT_SOURCE_DIR}" "${dir}")
  set(root "${PROJECT_BINARY_DIR}/include/${top}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${top}")
    file(CREATE_LINK "${dir}" "${root}/${top}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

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
  vorneth_expose_folder(${name} "${dir}")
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
