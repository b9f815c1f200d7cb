korvane_fuzzer(fuzz_names "${CMAKE_CURRENT_LIST_DIR}/fuzz_names.cpp")
if(TARGET fuzz_names)
  # utf8proc directly too: the target checks its own precondition with it.
  target_link_libraries(fuzz_names PRIVATE korvane_sync_core PkgConfig::UTF8PROC)
  korvane_warnings(fuzz_names)
endif()
