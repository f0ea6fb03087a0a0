# The command-line programs and the code they share (library kvtools):
#   kv_plan_run       runs a plan file without a window and prints its statistics
#   kv_make_examples  writes the example plans and their data files
#   kv_log_read       prints a debug log, scrambled or plain, as text
set(KV_TOOLS ${CMAKE_SOURCE_DIR}/tools)
add_library(kvtools STATIC ${KV_TOOLS}/headless_run.cpp ${KV_TOOLS}/examples_gen.cpp
                           ${KV_TOOLS}/plan_run.cpp)
target_link_libraries(kvtools PUBLIC kelvadorin)

kv_executable(kv_plan_run ${KV_TOOLS}/kv_plan_run.cpp)
target_link_libraries(kv_plan_run PRIVATE kvtools)
kv_executable(kv_make_examples ${KV_TOOLS}/kv_make_examples.cpp)
target_link_libraries(kv_make_examples PRIVATE kvtools)
kv_executable(kv_log_read ${KV_TOOLS}/kv_log_read.cpp)
target_link_libraries(kv_log_read PRIVATE vekcppbase)

# The tools' tests join the engine's suite (label engine); some of them run
# the programs themselves, so those are built first and found by path.
if(TARGET kv_engine_tests)
  file(GLOB kv_tools_tests CONFIGURE_DEPENDS ${KV_TOOLS}/tests/*.cpp)
  target_sources(kv_engine_tests PRIVATE ${kv_tools_tests})
  target_link_libraries(kv_engine_tests PRIVATE kvtools)
  add_dependencies(kv_engine_tests kv_plan_run kv_log_read)
  target_compile_definitions(kv_engine_tests PRIVATE
    KV_PLAN_RUN="$<TARGET_FILE:kv_plan_run>" KV_LOG_READ="$<TARGET_FILE:kv_log_read>")
  # The programs the tests start carry the sanitizer too; a test whose
  # program runs out of descriptors needs to know (see plan_run_test.cpp).
  if(KV_SANITIZE MATCHES "undefined")
    target_compile_definitions(kv_engine_tests PRIVATE KV_SANITIZE_UNDEFINED=1)
  endif()
endif()
