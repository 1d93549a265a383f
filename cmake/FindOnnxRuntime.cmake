# ONNX Runtime as unpacked by scripts/setup.d/onnxruntime.sh (shared library + C API headers).
# Defines OnnxRuntime::OnnxRuntime. Executables of the build tree find the library through their
# build RPATH; the cache folder holds a libonnxruntime.so.1 link for the SONAME.
set(_ort_version 0.4.9)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ort_cache "$ENV{XDG_CACHE_HOME}/vorneth")
else()
  set(_ort_cache "$ENV{HOME}/.cache/vorneth")
endif()
set(_ort_hint "${_ort_cache}/onnxruntime-${_ort_version}")

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h
  HINTS "${OnnxRuntime_ROOT}/include" "${_ort_hint}/include" NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES libonnxruntime.so onnxruntime
  HINTS "${OnnxRuntime_ROOT}/lib" "${_ort_hint}/lib" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run scripts/setup (it unpacks ONNX Runtime into ${_ort_hint})")

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED GLOBAL)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
