# The library that the dynamic-library and version tests load and read. It
# is built beside the test executable, which finds it there by its own path.
add_library(kvwin_testlib SHARED ${CMAKE_CURRENT_LIST_DIR}/testlib/kvwin_testlib.cpp)
set_target_properties(kvwin_testlib PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(TARGET kv_base_tests)
  add_dependencies(kv_base_tests kvwin_testlib)
  target_compile_definitions(kv_base_tests PRIVATE
    KV_PROJECT_VERSION="${PROJECT_VERSION}"
    KV_TEST_LIB_NAME="$<TARGET_FILE_NAME:kvwin_testlib>")
endif()
