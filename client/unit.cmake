# Screenshots of the client's dialogs (scripts/screenshots.sh), built from
# the client's sources without its entry point, as the client suite is.
file(GLOB kv_client_shot_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/client/*.cpp)
list(FILTER kv_client_shot_src EXCLUDE REGEX "/main\\.cpp$")
kv_executable(kv_client_shots ${CMAKE_CURRENT_LIST_DIR}/tools/kvclient_shots.cpp ${kv_client_shot_src})
target_compile_definitions(kv_client_shots PRIVATE KV_CLIENT_TESTS)
target_link_libraries(kv_client_shots PRIVATE kelvadorin kvplatform_ui kvtesting)
