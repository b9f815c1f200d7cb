# Arbitrary bytes through both sides' readers.
korvane_fuzzer(fuzz_boundary "${CMAKE_CURRENT_LIST_DIR}/fuzz_boundary.cpp")
if(TARGET fuzz_boundary)
  target_include_directories(fuzz_boundary PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../tests")
  target_link_libraries(fuzz_boundary PRIVATE korvane_drive_ffi)
endif()
