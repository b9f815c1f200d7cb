korvane_test(sync_core_names_queue_tests unit
  "${CMAKE_CURRENT_LIST_DIR}/names_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/queue_test.cpp"
)
