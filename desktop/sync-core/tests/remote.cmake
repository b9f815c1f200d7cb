# The files-API client: pure parts (unit), the client against a scripted
# server and against the local workspace service (e2e), and uploads to an
# independent tus server (interop).
korvane_test(remote_unit_tests unit remote_test.cpp)
korvane_test(remote_http_tests e2e remote_http_test.cpp)

# The workspace service is declared after the engine: add these once every
# directory is read.
function(korvane_remote_workspace_tests tests_dir)
  if(NOT TARGET korvane_workspace)
    message(STATUS "remote_workspace_tests skipped: no korvane_workspace")
    return()
  endif()
  korvane_test(remote_workspace_tests e2e "${tests_dir}/remote_workspace_test.cpp")
  target_include_directories(remote_workspace_tests PRIVATE "${tests_dir}")
  target_link_libraries(remote_workspace_tests PRIVATE korvane_workspace)
endfunction()
# A deferred call's arguments are expanded late: put the folder in now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL korvane_remote_workspace_tests [[${CMAKE_CURRENT_LIST_DIR}]])")

# Interop: the npm packages go into the build tree; without the registry the
# set-up test fails and the interop test is not run (reported as failed).
find_program(KORVANE_NODE node)
find_program(KORVANE_NPM npm)
set(KORVANE_INTEROP_DIR "${CMAKE_BINARY_DIR}/interop")
add_test(NAME remote.interop.npm_install
  COMMAND "${KORVANE_NPM}" install --no-audit --no-fund --prefix "${KORVANE_INTEROP_DIR}" @tus/server @tus/file-store)
set_tests_properties(remote.interop.npm_install PROPERTIES
  LABELS interop FIXTURES_SETUP tus_packages TIMEOUT 300)
add_executable(remote_interop_tests remote_interop_test.cpp)
target_link_libraries(remote_interop_tests PRIVATE korvane_sync_core GTest::gtest GTest::gtest_main)
korvane_warnings(remote_interop_tests)
gtest_discover_tests(remote_interop_tests
  PROPERTIES LABELS interop FIXTURES_REQUIRED tus_packages DISCOVERY_TIMEOUT 60)
target_compile_definitions(remote_interop_tests PRIVATE
  KORVANE_NODE="${KORVANE_NODE}"
  KORVANE_INTEROP_DIR="${KORVANE_INTEROP_DIR}"
  KORVANE_TUS_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/interop/tus_server.mjs")
