# The engine's tests load the example plans and their data files from the
# source tree.
if(TARGET kv_engine_tests)
  target_compile_definitions(kv_engine_tests PRIVATE KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
