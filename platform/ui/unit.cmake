# The client suite (label client): the window layer's tests and the desktop
# client's, with the client's sources but not its entry point, which lives
# in client/main.cpp or is kept out of the suite by KV_CLIENT_TESTS. Tests
# run offscreen; third-party leak reports are suppressed by library name.
add_library(kvtesting_ui STATIC ${CMAKE_SOURCE_DIR}/testing/kvuifixture.cpp)
target_link_libraries(kvtesting_ui PUBLIC kvtesting kvplatform_ui GTest::gtest)

kv_test_sources(kv_client_test_src platform/ui client)
file(GLOB kv_client_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/client/*.cpp)
list(FILTER kv_client_src EXCLUDE REGEX "/main\\.cpp$")
if(TARGET kelvadorin)
  set(kv_client_engine kelvadorin)
else()
  set(kv_client_engine vekcppbase)
endif()
# gtest_discover_tests passes one environment entry only (it splits a list
# into separate properties), so the leak suppressions reach the tests
# through env in front of the test command. Qt's libraries keep no frame
# pointers: the slow unwinder gives their allocations the stacks that the
# suppressions match by library name.
set(KV_UI_LSAN "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/ui/tests/lsan.supp:fast_unwind_on_malloc=0")
# The thread sanitizer's reports from inside Qt and glib are left out the
# same way; the options of scripts/test.sh are kept.
set(KV_UI_TSAN "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/platform/ui/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
if(kv_client_test_src)
  kv_executable(kv_client_tests ${kv_client_test_src} ${kv_client_src})
  target_compile_definitions(kv_client_tests PRIVATE KV_CLIENT_TESTS)
  target_link_libraries(kv_client_tests PRIVATE ${kv_client_engine} kvplatform_ui kvtesting_ui GTest::gtest_main)
  set_target_properties(kv_client_tests PROPERTIES CROSSCOMPILING_EMULATOR "env;${KV_UI_LSAN};${KV_UI_TSAN}")
  gtest_discover_tests(kv_client_tests PROPERTIES LABELS client ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       DISCOVERY_TIMEOUT 60)
endif()

# The demo dialog for screenshots, and the layer's cost measurement.
kv_executable(kv_ui_demo ${CMAKE_CURRENT_LIST_DIR}/tools/kvui_demo.cpp)
target_link_libraries(kv_ui_demo PRIVATE kvplatform_ui)
kv_executable(kv_ui_measure ${CMAKE_CURRENT_LIST_DIR}/tools/kvui_measure.cpp)
target_link_libraries(kv_ui_measure PRIVATE kvplatform_ui)

# Screenshots in a real X window, when Xvfb is there.
find_program(KV_XVFB_RUN xvfb-run)
if(KV_XVFB_RUN)
  add_test(NAME ui_screenshots COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/screenshots.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(ui_screenshots PROPERTIES LABELS client TIMEOUT 120
    ENVIRONMENT "${KV_UI_LSAN};${KV_UI_TSAN}")
endif()
