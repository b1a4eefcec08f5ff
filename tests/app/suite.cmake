# The real executable on the service port: its own test program, so that
# these tests can take the port's resource lock without serialising the rest.
add_executable(engine_process_tests ${CMAKE_CURRENT_LIST_DIR}/engine_process_smoke.cc)
target_link_libraries(engine_process_tests PRIVATE zarnel_core zarnel_test_support GTest::gtest GTest::gtest_main)
target_compile_options(engine_process_tests PRIVATE ${ZARNEL_WARNINGS})
target_compile_definitions(engine_process_tests PRIVATE
  ZARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZARNEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(engine_process_tests zarnel-video-engine)
gtest_discover_tests(engine_process_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 60 RESOURCE_LOCK port8767)
