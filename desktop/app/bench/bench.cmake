# bench_desktop: start-up to the page shown, korvane-desktop against a bare
# WebKitGTK program (run under Xvfb).
pkg_check_modules(KORVANE_DESKTOP_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(desktop_start_probe bench/desktop_start_app.cpp)
target_link_libraries(desktop_start_probe PRIVATE korvane_desktop_lib PkgConfig::KORVANE_DESKTOP_BENCH_WEBKIT)
korvane_warnings(desktop_start_probe)
add_executable(bare_webview_probe bench/bare_webview.cpp)
target_link_libraries(bare_webview_probe PRIVATE PkgConfig::KORVANE_DESKTOP_BENCH_WEBKIT nlohmann_json::nlohmann_json)
korvane_warnings(bare_webview_probe)
add_executable(bench_desktop bench/bench_desktop.cpp)
target_link_libraries(bench_desktop PRIVATE korvane_workspace)
target_compile_definitions(bench_desktop PRIVATE KORVANE_BARE_WEBVIEW="$<TARGET_FILE:bare_webview_probe>"
                           KORVANE_DESKTOP_START_APP="$<TARGET_FILE:desktop_start_probe>")
add_dependencies(bench_desktop desktop_start_probe bare_webview_probe)
korvane_warnings(bench_desktop)
