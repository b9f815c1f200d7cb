# The bridge against the engine: unit tests over a store alone, end-to-end
# tests against the local workspace service on 127.0.0.1.
if(KORVANE_TESTS)
  set(KORVANE_BRIDGE_TEST_INCLUDES
    "${CMAKE_CURRENT_LIST_DIR}/../src"
    "${CMAKE_CURRENT_LIST_DIR}/../../sync-core/tests")

  add_executable(sync_ffi_bridge_unit_tests "${CMAKE_CURRENT_LIST_DIR}/bridge_unit_test.cpp")
  target_include_directories(sync_ffi_bridge_unit_tests PRIVATE ${KORVANE_BRIDGE_TEST_INCLUDES})
  target_link_libraries(sync_ffi_bridge_unit_tests PRIVATE korvane_sync_ffi korvane_sync_core GTest::gtest GTest::gtest_main)
  korvane_warnings(sync_ffi_bridge_unit_tests)
  gtest_discover_tests(sync_ffi_bridge_unit_tests TEST_PREFIX "bridge." PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

  add_executable(sync_ffi_bridge_e2e_tests "${CMAKE_CURRENT_LIST_DIR}/bridge_e2e_test.cpp")
  target_include_directories(sync_ffi_bridge_e2e_tests PRIVATE ${KORVANE_BRIDGE_TEST_INCLUDES})
  target_link_libraries(sync_ffi_bridge_e2e_tests PRIVATE korvane_sync_ffi korvane_sync_core korvane_workspace GTest::gtest GTest::gtest_main)
  korvane_warnings(sync_ffi_bridge_e2e_tests)
  gtest_discover_tests(sync_ffi_bridge_e2e_tests TEST_PREFIX "bridge." PROPERTIES LABELS e2e DISCOVERY_TIMEOUT 60)
endif()
