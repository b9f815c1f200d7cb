# The extension side of the boundary: readers, records, the engine proxy and
# its start check; end to end against the local workspace service.
set(KORVANE_DRIVE_TEST_INCLUDES "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_SOURCE_DIR}/desktop/sync-core/tests")

korvane_drive_test(drive_ffi_unit_tests unit
  "${CMAKE_CURRENT_LIST_DIR}/records_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/readers_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp")
target_include_directories(drive_ffi_unit_tests PRIVATE ${KORVANE_DRIVE_TEST_INCLUDES})

if(EXISTS "${CMAKE_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_drive_test(drive_ffi_e2e_tests e2e "${CMAKE_CURRENT_LIST_DIR}/proxy_e2e_test.cpp")
  target_include_directories(drive_ffi_e2e_tests PRIVATE ${KORVANE_DRIVE_TEST_INCLUDES})
  target_link_libraries(drive_ffi_e2e_tests PRIVATE korvane_workspace)
endif()
