# Sign-in token calls and the change listener.
korvane_test(auth_listen_unit_tests unit auth_test.cpp listen_test.cpp)

# The sign-in calls' requests and redirects against a server inside the test.
korvane_test(auth_http_tests e2e auth_http_test.cpp)
target_link_libraries(auth_http_tests PRIVATE Boost::headers Threads::Threads)

# The listener against a websocket server inside the test (plain and TLS).
korvane_test(listen_socket_tests e2e listen_socket_test.cpp test_certificates.cpp)
target_link_libraries(listen_socket_tests PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The sign-in calls against the local workspace service, which is declared
# after the engine: the program is added once every directory is read.
function(korvane_auth_workspace_tests tests_dir)
  if(NOT TARGET korvane_workspace)
    message(STATUS "auth_workspace_tests skipped: no korvane_workspace")
    return()
  endif()
  korvane_test(auth_workspace_tests e2e "${tests_dir}/auth_workspace_test.cpp")
  target_link_libraries(auth_workspace_tests PRIVATE korvane_workspace CURL::libcurl OpenSSL::Crypto
                        Boost::headers Threads::Threads)
endfunction()
# (EVAL, so the folder is fixed now: deferred arguments are expanded late.)
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL korvane_auth_workspace_tests [[${CMAKE_CURRENT_LIST_DIR}]])")
