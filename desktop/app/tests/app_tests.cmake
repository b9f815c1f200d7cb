# korvane_desktop_test(name label sources...): one GoogleTest program, one CTest per test.
function(korvane_desktop_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvane_desktop_lib GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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
