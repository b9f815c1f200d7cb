#pragma once

// Sources and sinks over memory for the client's tests.

#include <algorithm>
#include <cstdint>
#include <string>

#include "remote.h"

namespace korvane_test {

// Bytes from memory; `stop_after` makes it end early (a file that shrank).
class MemorySource : public korvane_sync_core::remote::Source {
public:
    explicit MemorySource(std::string bytes, std::size_t stop_after = std::string::npos)
        : bytes_(std::move(bytes)), end_(std::min(stop_after, bytes_.size())) {}
    korvane_sync_core::Result<std::size_t> read(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, end_ - at_);
        std::copy_n(bytes_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t end_;
    std::size_t at_ = 0;
};

class MemorySink : public korvane_sync_core::remote::Sink {
public:
    korvane_sync_core::Result<void> write(const char* data, std::size_t size) override {
        bytes.append(data, size);
        return {};
    }
    std::string bytes;
};

// A deterministic, non-repeating-looking byte pattern.
inline std::string pattern(std::size_t size, std::uint32_t seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace korvane_test
