# The command-line programs and the code they share (library kvtools):
#   kv_plan_run       runs a plan file without a window and prints its statistics
#   kv_make_examples  writes the example plans and their data files
set(KV_TOOLS ${CMAKE_SOURCE_DIR}/tools)
add_library(kvtools STATIC ${KV_TOOLS}/headless_run.cpp ${KV_TOOLS}/examples_gen.cpp)
target_link_libraries(kvtools PUBLIC kelvadorin)

kv_executable(kv_plan_run ${KV_TOOLS}/kv_plan_run.cpp)
target_link_libraries(kv_plan_run PRIVATE kvtools)
kv_executable(kv_make_examples ${KV_TOOLS}/kv_make_examples.cpp)
target_link_libraries(kv_make_examples PRIVATE kvtools)

# The tools' tests join the engine's suite (label engine).
if(TARGET kv_engine_tests)
  file(GLOB kv_tools_tests CONFIGURE_DEPENDS ${KV_TOOLS}/tests/*.cpp)
  target_sources(kv_engine_tests PRIVATE ${kv_tools_tests})
  target_link_libraries(kv_engine_tests PRIVATE kvtools)
endif()
