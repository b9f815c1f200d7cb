// The shared library shows the 33 entry points and nothing else.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// These names are compared exactly, so adding, renaming or removing an entry point means changing
// this list and the count in the test together.
const std::set<std::string> EXPORTS = {
    "korvane_sync_ffi_fn_constructor_drivesync_new",
    "korvane_sync_ffi_fn_clone_drivesync",
    "korvane_sync_ffi_fn_free_drivesync",
    "korvane_sync_ffi_fn_func_refresh_tokens",
    "korvane_sync_ffi_fn_func_engine_session",
    "korvane_sync_ffi_fn_method_drivesync_anchor",
    "korvane_sync_ffi_fn_method_drivesync_changes",
    "korvane_sync_ffi_fn_method_drivesync_create",
    "korvane_sync_ffi_fn_method_drivesync_delete",
    "korvane_sync_ffi_fn_method_drivesync_fetch",
    "korvane_sync_ffi_fn_method_drivesync_item",
    "korvane_sync_ffi_fn_method_drivesync_list",
    "korvane_sync_ffi_fn_method_drivesync_rename_or_move",
    "korvane_sync_ffi_fn_method_drivesync_save",
    "korvane_sync_ffi_fn_method_drivesync_set_session",
    "ffi_korvane_sync_ffi_buffer_from_bytes",
    "ffi_korvane_sync_ffi_buffer_free",
    "ffi_korvane_sync_ffi_buffer_alloc",
    "ffi_korvane_sync_ffi_buffer_reserve",
    "ffi_korvane_sync_ffi_contract_version",
    "korvane_sync_ffi_checksum_constructor_drivesync_new",
    "korvane_sync_ffi_checksum_func_engine_session",
    "korvane_sync_ffi_checksum_func_refresh_tokens",
    "korvane_sync_ffi_checksum_method_drivesync_anchor",
    "korvane_sync_ffi_checksum_method_drivesync_changes",
    "korvane_sync_ffi_checksum_method_drivesync_create",
    "korvane_sync_ffi_checksum_method_drivesync_delete",
    "korvane_sync_ffi_checksum_method_drivesync_fetch",
    "korvane_sync_ffi_checksum_method_drivesync_item",
    "korvane_sync_ffi_checksum_method_drivesync_list",
    "korvane_sync_ffi_checksum_method_drivesync_rename_or_move",
    "korvane_sync_ffi_checksum_method_drivesync_save",
    "korvane_sync_ffi_checksum_method_drivesync_set_session",
};

TEST(SharedLibrary, ExportsExactlyTheEntryPoints) {
    // A set drops duplicates silently, so a name pasted twice above shows up here as a count below
    // 33.
    ASSERT_EQ(EXPORTS.size(), 33u);
    // With -D nm lists the dynamic symbols, and --defined-only leaves out those the library merely
    // imports. The quotes keep a path with spaces in one piece.
    std::string command = std::string(KORVANE_NM) + " -D --defined-only '" + KORVANE_SYNC_FFI_SHARED + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads up to the end of the pipe before pclose, so nm can finish writing; fread returning 0
    // ends the loop.
    while (auto got = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    // Without this check a failed nm would look like a library that exports nothing.
    ASSERT_EQ(pclose(pipe), 0) << output;

    std::set<std::string> defined;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "address type name"
        auto name = line.substr(line.find_last_of(' ') + 1);
        // For "0000000000001139 T name" the text after the last space is "name". A line without a
        // space is taken whole, since npos + 1 is 0; blank lines are skipped.
        if (!name.empty()) {
            defined.insert(name);
        }
    }
    // Comparing whole sets catches both a missing entry point and a symbol that leaked out.
    EXPECT_EQ(defined, EXPORTS);
}

}  // namespace
