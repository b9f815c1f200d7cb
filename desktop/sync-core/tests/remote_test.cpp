// The files-API client's pure parts: addresses, destinations, id segments
// and upload metadata.
#include <gtest/gtest.h>

#include "remote.h"

using namespace korvane_sync_core;
using remote::Destination;

namespace {

TEST(RemoteAddresses, OriginOf) {
    struct Case {
        std::string address, origin;
    } cases[] = {
        {"http://127.0.0.1:8617/files", "http://127.0.0.1:8617"},
        {"https://files.example.test/a/b?c", "https://files.example.test"},
        {"https://host:443", "https://host:443"},
        {"no scheme/at/all", "no scheme/at/all"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::origin_of(c.address), c.origin) << c.address;
}

TEST(RemoteAddresses, AbsoluteLocation) {
    const std::string files = "http://LocalHost:8617/files";
    struct Case {
        std::string location;
        std::optional<std::string> address;  // none: refused with `refusal`
        std::string refusal;
    } cases[] = {
        {"http://localhost:8617/files/api/v1/uploads/u1", "http://localhost:8617/files/api/v1/uploads/u1", ""},
        {"/files/api/v1/uploads/u1", "http://LocalHost:8617/files/api/v1/uploads/u1", ""},
        {"HTTP://localhost:8617/files/api/v1/uploads/u1", std::nullopt, "invalid upload address"},
        {"//localhost:8617/u1", std::nullopt, "invalid upload address"},
        {"uploads/u1", std::nullopt, "invalid upload address"},
        {"", std::nullopt, "invalid upload address"},
        {"ftp://localhost:8617/u1", std::nullopt, "invalid upload address"},
        {"http://localhost:8618/files/u1", std::nullopt, "upload address is on a different host"},
        {"https://localhost:8617/files/u1", std::nullopt, "upload address is on a different host"},
        {"http://elsewhere.test/u1", std::nullopt, "upload address is on a different host"},
        {"http://localhost:8617@elsewhere.test/u1", std::nullopt, "upload address is on a different host"},
    };
    for (const auto& c : cases) {
        auto got = remote::absolute(files, c.location);
        if (c.address) {
            ASSERT_TRUE(got) << c.location << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.address);
        } else {
            ASSERT_FALSE(got) << c.location;
            EXPECT_EQ(got.error(), Error::refused(c.refusal)) << c.location;
        }
    }
}

TEST(RemoteDestination, FromShownMatchesRootsByExactBytes) {
    EXPECT_EQ(Destination::from_shown(model::ItemId("root:shared")).error(), Error::read_only());
    EXPECT_EQ(*Destination::from_shown(model::ItemId("root:mine")), Destination::personal());
    EXPECT_EQ(*Destination::from_shown(model::ItemId("root:company")), Destination::company());
    EXPECT_EQ(*Destination::from_shown(model::ItemId("Root:mine")), Destination::folder("Root:mine"));
    EXPECT_EQ(*Destination::from_shown(model::ItemId("n_42")), Destination::folder("n_42"));
}

TEST(RemoteAddresses, IdsBecomeOnePathSegment) {
    struct Case {
        std::string id, segment;
    } cases[] = {
        {"n_AbZ09-._~", "n_AbZ09-._~"},  // every ordinary id stays byte-identical
        {"a/b", "a%2Fb"},
        {"x?scope=shared", "x%3Fscope%3Dshared"},
        {"x#frag", "x%23frag"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"a b%", "a%20b%25"},
        {std::string("\xC3\xA9\0", 3), "%C3%A9%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::path_segment(c.id), c.segment) << c.id;
}

TEST(RemoteUpload, MetadataIsKeySpaceBase64JoinedByCommas) {
    EXPECT_EQ(remote::upload_metadata({{"filename", "a.txt"}}), "filename YS50eHQ=");
    EXPECT_EQ(remote::upload_metadata({{"node", "n1"}, {"expect", ""}}), "node bjE=,expect ");
    EXPECT_EQ(remote::upload_metadata({{"filename", "\xC3\xA9t\xC3\xA9 ?>"}}), "filename w6l0w6kgPz4=");
    EXPECT_EQ(remote::upload_metadata({}), "");
    // Long values come out as one unbroken text.
    std::string long_name(100001, 'a');
    std::string meta = remote::upload_metadata({{"filename", long_name}});
    EXPECT_EQ(meta.size(), std::string("filename ").size() + 4 * ((long_name.size() + 2) / 3));
    EXPECT_EQ(meta.find_first_of("\n="), meta.size() - 1);  // one "=" of padding, no line breaks
}

TEST(RemoteHttp, FilesUrlLosesEveryTrailingSlash) {
    struct Case {
        std::string given, kept;
    } cases[] = {
        {"http://127.0.0.1:1/files///", "http://127.0.0.1:1/files"},
        {"http://127.0.0.1:1/files", "http://127.0.0.1:1/files"},
        {"///", ""},
    };
    for (const auto& c : cases) {
        auto http = remote::Http::make(c.given, "s", "Korvane for Mac");
        ASSERT_TRUE(http);
        EXPECT_EQ(http->files_url(), c.kept);
    }
}

}  // namespace
