# The sign-in in a real window under Xvfb.
if(EXISTS "${PROJECT_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  korvane_desktop_test(desktop_drive_gui_tests gui tests/drive_gui_test.cpp)
  pkg_check_modules(KORVANE_DRIVE_GUI_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(desktop_drive_gui_tests PRIVATE korvane_workspace PkgConfig::KORVANE_DRIVE_GUI_GTK)
  target_compile_definitions(desktop_drive_gui_tests PRIVATE KORVANE_TEST_OUTPUT="${CMAKE_CURRENT_BINARY_DIR}")
endif()
