# The engine's tests load the example plans and their data files from the
# source tree, and use the headless run and the example writer of tools/.
set(KV_MR0100C_TOOLS ${CMAKE_SOURCE_DIR}/module/mr0100c/tools)
if(TARGET kv_engine_tests)
  target_compile_definitions(kv_engine_tests PRIVATE KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_sources(kv_engine_tests PRIVATE ${KV_MR0100C_TOOLS}/headless_run.cpp
                                         ${KV_MR0100C_TOOLS}/examples_gen.cpp)
endif()

# kv_plan_run: a plan run without a window; kv_make_examples: writes examples/.
kv_executable(kv_plan_run ${KV_MR0100C_TOOLS}/kv_plan_run.cpp ${KV_MR0100C_TOOLS}/headless_run.cpp)
target_link_libraries(kv_plan_run PRIVATE kelvadorin)
kv_executable(kv_make_examples ${KV_MR0100C_TOOLS}/kv_make_examples.cpp
              ${KV_MR0100C_TOOLS}/examples_gen.cpp)
target_link_libraries(kv_make_examples PRIVATE kelvadorin)
