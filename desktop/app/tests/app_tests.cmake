# korvane_desktop_test(name label sources...): one GoogleTest program, one CTest per test.
function(korvane_desktop_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvane_desktop_lib korvane_test_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  korvane_warnings(${name})
  gtest_discover_tests(${name} TEST_PREFIX "desktop." PROPERTIES LABELS ${label} TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endfunction()

korvane_desktop_test(desktop_unit_tests unit
  tests/rules_test.cpp
  tests/links_test.cpp
  tests/downloads_test.cpp
  tests/updates_test.cpp
  tests/running_test.cpp)

# Real windows under Xvfb against the local workspace service.
if(EXISTS "${PROJECT_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_desktop_test(desktop_gui_tests gui tests/gui_test.cpp)
  pkg_check_modules(KORVANE_DESKTOP_GUI_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(desktop_gui_tests PRIVATE korvane_workspace PkgConfig::KORVANE_DESKTOP_GUI_GTK OpenSSL::Crypto)
  target_compile_definitions(desktop_gui_tests PRIVATE KORVANE_TEST_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}"
                             KORVANE_DESKTOP_PROGRAM="$<TARGET_FILE:korvane-desktop>")
  add_dependencies(desktop_gui_tests korvane-desktop)
endif()
