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

# Crash handling is a library of its own, linked only into the programs that
# want crash dumps: it takes over the thread starts of the whole program (to
# give every thread an alternate signal stack). An object library, so that
# all of its objects are linked in whether or not the program names them.
file(GLOB kv_crash_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/crash/*.cpp)
add_library(kvplatform_crash OBJECT ${kv_crash_src})
target_link_libraries(kvplatform_crash PUBLIC kvplatform_win)

# The program the crash tests run and make crash, built beside the tests.
kv_executable(kvwin_crash_child ${CMAKE_CURRENT_LIST_DIR}/testlib/kvwin_crash_child.cpp)
target_link_libraries(kvwin_crash_child PRIVATE kvplatform_crash)
set_target_properties(kvwin_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(TARGET kv_base_tests)
  target_link_libraries(kv_base_tests PRIVATE kvplatform_crash)
  add_dependencies(kv_base_tests kvwin_crash_child)
  target_compile_definitions(kv_base_tests PRIVATE
    KV_CRASH_CHILD_NAME="$<TARGET_FILE_NAME:kvwin_crash_child>")
endif()
