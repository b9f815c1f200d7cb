# The extension's own objects: settings, items, the error mapping and the
# answers given without an engine; end to end against the local workspace
# service through the real exports.
function(korvane_extension_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvane_drive_extension korvane_platform_keychain
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_LIST_DIR}")
  korvane_warnings(${name})
  korvane_drive_bundle_info(${name})
  gtest_discover_tests(${name} TEST_PREFIX "drive_extension." PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

korvane_extension_test(drive_extension_unit_tests unit "${CMAKE_CURRENT_LIST_DIR}/extension_unit_test.cpp")

if(EXISTS "${CMAKE_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_extension_test(drive_extension_e2e_tests e2e
    "${CMAKE_CURRENT_LIST_DIR}/extension_connection_e2e_test.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/extension_e2e_test.cpp")
  target_link_libraries(drive_extension_e2e_tests PRIVATE korvane_workspace)
endif()
