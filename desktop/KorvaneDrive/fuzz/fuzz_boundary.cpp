// Arbitrary bytes read as every result type on the extension side and as
// arguments on the engine side: nothing crashes or reads past the end, and
// whatever reads back is written again to the same bytes (flag bytes other
// than 0 and 1 excepted, which read as true) by both sides' writers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "boundary_samples.h"
#include "../../sync-ffi/src/call.h"
#include "engine_call.h"
#include "wire.h"

namespace {

namespace drive = korvane_drive;
using drive::BoundaryInternalError;

void require(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
void read_as(const std::uint8_t* data, std::size_t size) {
    std::optional<T> read;
    try {
        read.emplace(drive::wire::read_all<T>(data, size));
    } catch (const BoundaryInternalError&) {
        // Through an engine-side buffer too, which the lift frees either way.
        try {
            drive::wire::Converter<T>::lift(drive::detail::buffer_from_bytes(data, size));
            std::abort();
        } catch (const BoundaryInternalError&) {
        }
        return;
    }
    const T& value = *read;
    drive::wire::Bytes again = drive::wire::write_all(value);
    require(again.size() == size);
    for (std::size_t i = 0; i < size; ++i) {
        require(again[i] == data[i] || (again[i] == 1 && data[i] > 1));
    }
    require(boundary_samples::engine_bytes(value) == again);
    require(drive::wire::read_all<T>(again.data(), again.size()) == value);
    require(drive::wire::Converter<T>::lift(drive::detail::buffer_from_bytes(data, size)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    read_as<drive::Item>(data, size);
    read_as<drive::Changes>(data, size);
    read_as<drive::Tokens>(data, size);
    read_as<drive::EngineSession>(data, size);
    read_as<drive::Deleted>(data, size);
    read_as<drive::Saved>(data, size);
    read_as<drive::SyncError>(data, size);
    read_as<drive::AuthError>(data, size);
    read_as<drive::wire::OptionalItem>(data, size);
    read_as<drive::wire::Items>(data, size);
    read_as<drive::wire::Texts>(data, size);
    read_as<drive::wire::OptionalText>(data, size);

    // The engine side's argument readers, on an engine-side buffer.
    namespace call = korvane_sync_ffi::call;
    try {
        call::Arg arg(korvane_sync_ffi::wire::copy(data, size));
        auto value = arg.optional_text("src");
        drive::wire::Bytes again = drive::wire::write_all(value);
        require(again == drive::wire::Bytes(data, data + size));
    } catch (const call::ArgFailure&) {
    }
    {
        call::Arg arg(korvane_sync_ffi::wire::copy(data, size));
        require(arg.text("id") == std::string(reinterpret_cast<const char*>(data), size));
    }
    if (size > 0) {
        try {
            require(call::flag("folder", static_cast<std::int8_t>(data[0])) == (data[0] == 1));
            require(data[0] <= 1);
        } catch (const call::ArgFailure&) {
            require(data[0] > 1);
        }
    }
    return 0;
}
