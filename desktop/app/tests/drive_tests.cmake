# The Drive connection: rules and files on their own, the page commands on
# the headless shell, the whole sign-in against the local workspace service,
# and once with a real window.
korvane_desktop_test(desktop_drive_unit_tests unit tests/drive_test.cpp tests/drive_commands_test.cpp)
target_link_libraries(desktop_drive_unit_tests PRIVATE OpenSSL::Crypto)

if(EXISTS "${PROJECT_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_desktop_test(desktop_drive_e2e_tests e2e tests/drive_e2e_test.cpp)
  target_link_libraries(desktop_drive_e2e_tests PRIVATE korvane_workspace CURL::libcurl)
endif()
