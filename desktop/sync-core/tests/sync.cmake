# Engine operations, saves and deletions, and the change-feed pull.
korvane_test(sync_unit_tests unit sync_save_test.cpp sync_ops_test.cpp)
korvane_test(sync_crash_tests unit sync_crash_test.cpp)

# End to end against the local workspace service, started in-process.
if(EXISTS "${PROJECT_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_test(sync_e2e_tests e2e sync_e2e_test.cpp)
  target_link_libraries(sync_e2e_tests PRIVATE korvane_workspace)
endif()
