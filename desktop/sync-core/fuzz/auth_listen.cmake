korvane_fuzzer(fuzz_sign_in fuzz_sign_in.cpp)
if(TARGET fuzz_sign_in)
  target_link_libraries(fuzz_sign_in PRIVATE korvane_sync_core)
endif()
