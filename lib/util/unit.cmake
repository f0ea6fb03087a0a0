# The plan-file loader's fuzz target. It needs clang-14 with libFuzzer, while
# the rest of the project builds with g++, so it is a small project of its
# own (lib/util/fuzz) built into build/fuzz as part of this build. The test
# suite runs it briefly on the seed corpus with a fixed seed; scripts/fuzz.sh
# runs it longer.
find_program(KV_CLANGXX clang++-14)
file(GLOB KV_LIBFUZZER /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(KV_CLANGXX AND KV_LIBFUZZER)
  include(ExternalProject)
  set(kv_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  ExternalProject_Add(util_test_project_fuzz_build
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/lib/util/fuzz
    BINARY_DIR ${kv_fuzz_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KV_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    BUILD_ALWAYS TRUE
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${kv_fuzz_dir}/util_test_project_fuzz)
  add_test(NAME util_test_project_fuzz
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh --fuzzer ${kv_fuzz_dir}/util_test_project_fuzz
            --work ${CMAKE_BINARY_DIR}/fuzz-work --runs 20000 --seed 1)
  set_tests_properties(util_test_project_fuzz PROPERTIES LABELS engine TIMEOUT 300)
else()
  message(STATUS "clang++-14 with libFuzzer not found: the plan-file fuzz test is skipped")
  add_test(NAME util_test_project_fuzz COMMAND ${CMAKE_COMMAND} -E echo "clang++-14 with libFuzzer not found")
  set_tests_properties(util_test_project_fuzz PROPERTIES LABELS engine SKIP_REGULAR_EXPRESSION "not found")
endif()
