add_executable(bench_names "${CMAKE_CURRENT_LIST_DIR}/names_bench.cpp")
target_link_libraries(bench_names PRIVATE korvane_sync_core)
korvane_warnings(bench_names)
