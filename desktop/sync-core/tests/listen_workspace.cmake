# The change listener against the local workspace service, which is declared
# after the engine: the program is added once every directory is read.
function(korvane_listen_workspace_tests tests_dir)
  if(NOT TARGET korvane_workspace)
    message(STATUS "listen_workspace_tests skipped: no korvane_workspace")
    return()
  endif()
  korvane_test(listen_workspace_tests e2e "${tests_dir}/listen_workspace_test.cpp")
  target_link_libraries(listen_workspace_tests PRIVATE korvane_workspace Threads::Threads)
endfunction()
# (EVAL, so the folder is fixed now: deferred arguments are expanded late.)
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL korvane_listen_workspace_tests [[${CMAKE_CURRENT_LIST_DIR}]])")
