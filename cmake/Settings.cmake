# Build-time settings become one generated header, korvane/settings.h.
set(KORVANE_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.h.in" "${KORVANE_GENERATED_INCLUDE}/korvane/settings.h" @ONLY)
add_library(korvane_settings INTERFACE)
target_include_directories(korvane_settings INTERFACE "${KORVANE_GENERATED_INCLUDE}")
