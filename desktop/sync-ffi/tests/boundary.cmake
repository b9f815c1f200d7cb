# The engine side of the boundary: byte form, argument readers, the exported
# entry points, and the shared library's symbol table.
if(KORVANE_TESTS)
  add_executable(sync_ffi_boundary_tests "${CMAKE_CURRENT_LIST_DIR}/boundary_test.cpp")
  target_include_directories(sync_ffi_boundary_tests PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../src" "${CMAKE_CURRENT_LIST_DIR}/../../sync-core/tests")
  target_link_libraries(sync_ffi_boundary_tests PRIVATE korvane_sync_ffi GTest::gtest GTest::gtest_main Threads::Threads)
  korvane_warnings(sync_ffi_boundary_tests)
  gtest_discover_tests(sync_ffi_boundary_tests TEST_PREFIX "boundary." PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

  if(TARGET korvane_sync_ffi_shared)
    add_executable(sync_ffi_symbols_test "${CMAKE_CURRENT_LIST_DIR}/symbols_test.cpp")
    target_compile_definitions(sync_ffi_symbols_test PRIVATE
      "KORVANE_NM=\"${CMAKE_NM}\"" "KORVANE_SYNC_FFI_SHARED=\"$<TARGET_FILE:korvane_sync_ffi_shared>\"")
    add_dependencies(sync_ffi_symbols_test korvane_sync_ffi_shared)
    target_link_libraries(sync_ffi_symbols_test PRIVATE GTest::gtest GTest::gtest_main)
    korvane_warnings(sync_ffi_symbols_test)
    gtest_discover_tests(sync_ffi_symbols_test TEST_PREFIX "boundary." PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  endif()
endif()
