add_executable(bench_boundary "${CMAKE_CURRENT_LIST_DIR}/boundary_bench.cpp")
target_link_libraries(bench_boundary PRIVATE korvane_drive_ffi korvane_sync_core)
korvane_warnings(bench_boundary)
