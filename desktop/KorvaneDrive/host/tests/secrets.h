// Credentials that no line the programs print may carry: refresh tokens
// known in the clear (seeded, or read from the keychain after a rotation),
// and every credential a client showed the service (access tokens, engine
// sessions, codes), known by the fingerprint the request log keeps of them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "workspace.h"

namespace korvane_drive_host_test {

class Secrets {
public:
    void add(const std::string& secret) {
        if (!secret.empty()) plain_.insert(secret);
    }
    // Every "[sha256:...]" in the log's targets and headers.
    void add_log(const std::vector<korvane_workspace::LogEntry>& log) {
        auto harvest = [&](std::string_view text) {
            constexpr std::string_view MARK = "[sha256:";
            for (auto at = text.find(MARK); at != std::string_view::npos; at = text.find(MARK, at + 1)) {
                const auto end = text.find(']', at);
                if (end != std::string_view::npos) fingerprints_.insert(std::string(text.substr(at + 1, end - at - 1)));
            }
        };
        for (const auto& entry : log) {
            harvest(entry.target);
            for (const auto& header : entry.headers) harvest(header.second);
        }
    }
    std::size_t fingerprints() const { return fingerprints_.size(); }

    // What of them `text` carries, said without the secret; empty when nothing.
    std::string found_in(std::string_view text) const {
        for (const auto& secret : plain_)
            if (text.find(secret) != std::string_view::npos) return "a refresh token";
        // The service's credentials are base64url, 43 characters for 32 random
        // bytes: every such word, and every 43 characters inside a longer one.
        auto token_char = [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        };
        for (std::size_t start = 0; start < text.size();) {
            if (!token_char(text[start])) {
                ++start;
                continue;
            }
            std::size_t end = start;
            while (end < text.size() && token_char(text[end])) ++end;
            const std::string_view word = text.substr(start, end - start);
            if (fingerprints_.count(fingerprint(word))) return "a credential shown to the service";
            for (std::size_t i = 0; word.size() > CREDENTIAL_SIZE && i + CREDENTIAL_SIZE <= word.size(); ++i)
                if (fingerprints_.count(fingerprint(word.substr(i, CREDENTIAL_SIZE))))
                    return "a credential shown to the service";
            start = end;
        }
        return {};
    }

private:
    static constexpr std::size_t CREDENTIAL_SIZE = 43;

    // As the request log writes it: "sha256:" and the first 12 hex digits.
    static std::string fingerprint(std::string_view secret) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(secret.data(), secret.size(), digest, &size, EVP_sha256(), nullptr);
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string out = "sha256:";
        for (unsigned int i = 0; i < 6 && i < size; ++i) {
            out.push_back(DIGITS[digest[i] >> 4]);
            out.push_back(DIGITS[digest[i] & 15]);
        }
        return out;
    }

    std::set<std::string> plain_;
    std::set<std::string> fingerprints_;
};

}  // namespace korvane_drive_host_test
