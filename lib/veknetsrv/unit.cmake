# A module library beside the test executable, for the test that the registry
# loads a component library from the executable's own folder.
if(TARGET kv_net_tests)
  add_library(kvtest_module MODULE ${CMAKE_SOURCE_DIR}/lib/veknetsrv/tests/lib/kvtest_module.cpp)
  set_target_properties(kvtest_module PROPERTIES PREFIX "" OUTPUT_NAME "kvtest.module"
                        LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:kv_net_tests>)
  add_dependencies(kv_net_tests kvtest_module)
endif()
