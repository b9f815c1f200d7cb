# Pull and listing against the local workspace service, each against only
# fetching and parsing the same answers.
if(EXISTS "${PROJECT_SOURCE_DIR}/desktop/testing/workspace/CMakeLists.txt")
  add_executable(bench_sync "${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp")
  target_link_libraries(bench_sync PRIVATE korvane_sync_core korvane_workspace)
  korvane_warnings(bench_sync)
endif()
