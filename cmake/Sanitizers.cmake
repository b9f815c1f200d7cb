# Applied to everything built below the top level, so libraries and tests agree.
if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvane_fuzzer(name sources...): a libFuzzer target, built only with KORVANE_FUZZ under clang.
function(korvane_fuzzer name)
  if(NOT KORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

if(KORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVANE_FUZZ needs clang")
  endif()
  # Libraries get coverage instrumentation so the fuzzer sees inside them.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer, for the boundary and bridge tests: calls arrive there from
# several threads at once. It can't be combined with AddressSanitizer.
option(KORVANE_TSAN "Build with ThreadSanitizer" OFF)
if(KORVANE_TSAN)
  if(KORVANE_SANITIZE)
    message(FATAL_ERROR "KORVANE_TSAN and KORVANE_SANITIZE can't be combined")
  endif()
  # GCC warns at every standalone fence (Asio has them); the warning says
  # ThreadSanitizer can't see them, not that the code is wrong.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
