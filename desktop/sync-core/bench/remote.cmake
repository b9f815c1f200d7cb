# Download and upload through the files-API client against the local
# workspace service, beside the same transfers made by raw libcurl.
function(korvane_bench_transfer bench_dir)
  if(NOT TARGET korvane_workspace)
    message(STATUS "bench_transfer skipped: no korvane_workspace")
    return()
  endif()
  add_executable(bench_transfer "${bench_dir}/transfer_bench.cpp")
  target_link_libraries(bench_transfer PRIVATE korvane_sync_core korvane_workspace CURL::libcurl)
  korvane_warnings(bench_transfer)
endfunction()
# The workspace service is declared after the engine; a deferred call's
# arguments are expanded late, so the folder goes in now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL korvane_bench_transfer [[${CMAKE_CURRENT_LIST_DIR}]])")
