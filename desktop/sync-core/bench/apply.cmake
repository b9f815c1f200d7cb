add_executable(bench_apply "${CMAKE_CURRENT_LIST_DIR}/apply_bench.cpp")
target_link_libraries(bench_apply PRIVATE korvane_sync_core)
korvane_warnings(bench_apply)
