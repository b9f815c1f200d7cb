// The extension's objects where no engine is needed: settings from the
// bundle, the container and the keychain; items, versions, types and
// capabilities; the error mapping; the answers given without an engine.

#include <gtest/gtest.h>

#include <thread>

#include <korvane_platform/fileprovider/extension.h>
#include <korvane_platform/keychain/keychain.h>

#include "Connection.h"
#include "Enumerator.h"
#include "FileProviderExtension.h"
#include "FileProviderItem.h"
#include "Shared.h"
#include "extension_support.h"

namespace {

using namespace korvane_drive;
using namespace extension_test;
namespace keychain = korvane_platform::keychain;
using korvane_platform::contenttypes::UTType;

// Written out rather than read through Shared, so the tests compare against a fixed value. It
// matches the last folder of UserFolders::container().
constexpr const char* GROUP = "KQ7RZ4M2XV.korvane.desktop";

TEST(ExtensionShared, WorkspacesFromIdentifiers) {
    struct Case {
        std::string identifier;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"a/b", std::nullopt},
        {"localhost", "http://localhost"},
        {"localhost:3000", "http://localhost:3000"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"api.localhost:5000", "http://api.localhost:5000"},
        {"drive.test", "http://drive.test"},
        {"LOCALHOST", "https://LOCALHOST"},
        {"test", "https://test"},
        {"mylocalhost", "https://mylocalhost"},
        {"127.0.0.2", "https://127.0.0.2"},
        {"mail.example.com", "https://mail.example.com"},
        {"mail.example.com:8443", "https://mail.example.com:8443"},
        {":localhost:80", "http://:localhost:80"},
        {"::", "https://::"},
    };
    for (const auto& c : cases) {
        const auto workspace = Shared::workspace(c.identifier);
        // A case without an origin expects a refusal; the checks further down would dereference an
        // empty optional.
        if (!c.origin) {
            EXPECT_EQ(workspace, std::nullopt) << c.identifier;
            continue;
        }
        ASSERT_TRUE(workspace.has_value()) << c.identifier;
        EXPECT_EQ(workspace->origin, *c.origin) << c.identifier;
        // The identifier yields an origin only; no user is known at this point.
        EXPECT_EQ(workspace->user_id, std::nullopt) << c.identifier;
    }
}

class ExtensionSettings : public testing::Test {
protected:
    // Constructed with the fixture, before the test body runs, so Shared looks for its folders
    // with this set already in place.
    UserFolders folders_;
};

TEST_F(ExtensionSettings, BundleKeysNameTheGroup) {
    EXPECT_EQ(Shared::app_group(), GROUP);
    EXPECT_EQ(Shared::keychain_group(), GROUP);
    EXPECT_EQ(Shared::keychain_service(), "korvane.desktop.drive");
    EXPECT_EQ(Shared::container(), folders_.container());
}

TEST_F(ExtensionSettings, StorePathMakesTheDomainsFolder) {
    // This call also creates the folder that the next check looks for, so it has to come first.
    // The colon of the port stays in the folder's name.
    EXPECT_EQ(Shared::store_path("localhost:3000"), (folders_.container() / "drive" / "localhost:3000" / "sync.db").string());
    EXPECT_TRUE(std::filesystem::is_directory(folders_.container() / "drive" / "localhost:3000"));
    // Only the folder is made; the database file is left to whoever opens the path.
    EXPECT_FALSE(std::filesystem::exists(folders_.container() / "drive" / "localhost:3000" / "sync.db"));
}

TEST_F(ExtensionSettings, StorePathRefusesIdentifiersThatNameNoSingleFolder) {
    // The length 3 matters: built from the pointer alone, the string would end at the zero byte
    // and become "a", a usable folder name. The dotted identifiers would lead to the drive folder
    // itself or out of it.
    for (const std::string& identifier : {std::string(), std::string("a/b"), std::string("."), std::string(".."),
                                         std::string("a\0b", 3), std::string("../../x")}) {
        EXPECT_EQ(Shared::store_path(identifier), std::nullopt) << identifier;
    }
    // Nothing made on the way, not even the drive folder.
    EXPECT_FALSE(std::filesystem::exists(folders_.container() / "drive"));
    // Nor is a drive folder made next to the container instead of inside it.
    EXPECT_FALSE(std::filesystem::exists(folders_.data() / "groups" / "drive"));
}

TEST_F(ExtensionSettings, StoreFolderThatCantBeMadeStillGivesThePath) {
    // An ofstream creates no folders, so the file written next needs the container to be there
    // already; stopping here keeps a wrong container from passing for the case under test.
    ASSERT_EQ(Shared::container(), folders_.container());
    // The temporary stream closes at the end of the statement and leaves a plain file called
    // drive, under which no folder can be made.
    std::ofstream(folders_.container() / "drive") << "a file in the way";
    // The failure isn't reported here: the caller gets the usual path and meets the problem when
    // it opens the store.
    EXPECT_EQ(Shared::store_path("localhost"), (folders_.container() / "drive" / "localhost" / "sync.db").string());
}

TEST_F(ExtensionSettings, KeepAddsThenRewritesTheSharedItem) {
    const std::string account = "https://mail.example.com";
    EXPECT_EQ(Shared::refresh_token(account), std::nullopt);

    // No item exists for this account yet, so keep has to add one; the second call below finds it
    // and replaces its value.
    Shared::keep("first", account);
    const keychain::Query query{"korvane.desktop.drive", account, GROUP, true};
    auto added = keychain::system().copy_attributes(query);
    ASSERT_TRUE(added.has_value());
    // This accessibility belongs to items that keep adds itself. One that already exists holds on
    // to its own, as the next test shows.
    EXPECT_EQ(added->accessible, keychain::Accessible::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(Shared::refresh_token(account), "first");

    Shared::keep("second", account);
    EXPECT_EQ(Shared::refresh_token(account), "second");
    EXPECT_EQ(keychain::system().copy_attributes(query)->accessible, keychain::Accessible::AfterFirstUnlockThisDeviceOnly);
    // Another workspace's item is another account.
    EXPECT_EQ(Shared::refresh_token("https://other.example.com"), std::nullopt);
}

TEST_F(ExtensionSettings, TokenOfTheDesktopIsReadAndAValueThatIsNotTextIsNone) {
    // Added by the desktop app with its own accessibility; a rotation keeps it.
    keychain::system().add(keychain::Item{"korvane.desktop.drive", "http://localhost", GROUP, true,
                                          keychain::Accessible::AfterFirstUnlock, {'t', 'o', 'k'}});
    EXPECT_EQ(Shared::refresh_token("http://localhost"), "tok");
    // The item is already there, so only its value changes. Were it deleted and added again, it
    // would come back with the accessibility that keep gives new items, and the check below would
    // fail.
    Shared::keep("rotated", "http://localhost");
    const keychain::Query query{"korvane.desktop.drive", "http://localhost", GROUP, true};
    EXPECT_EQ(keychain::system().copy_attributes(query)->accessible, keychain::Accessible::AfterFirstUnlock);

    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this value can't be read as text
    // and counts as no token, just like a missing item.
    keychain::system().add(keychain::Item{"korvane.desktop.drive", "http://bad.test", GROUP, true, std::nullopt,
                                          {0xff, 0xfe, 'x'}});
    EXPECT_EQ(Shared::refresh_token("http://bad.test"), std::nullopt);
}

// Builds an engine record with the id, parent and metadata version "m7" fixed, so each case spells
// out only what it varies. The content version comes before the name here, the other way round
// from the order in which Item takes them.
Item record(std::string kind, bool folder, std::optional<std::string> content_version, std::string name = "x",
            bool writable = true, std::int64_t size = 7) {
    return Item{"id1", "root:mine", std::move(name), folder, std::move(kind), size, std::move(content_version), "m7",
                writable};
}

// The content version is the record's own bytes, or its kind when it has none: a sheet without a
// version gives "sheet". An empty version is still a version and stays empty instead of falling
// back to "file". Text beyond ASCII passes through as its UTF-8 bytes.
TEST(ExtensionItem, VersionBytes) {
    struct Case {
        Item item;
        std::string content;
        std::string metadata;
    };
    const Case cases[] = {
        {record("file", false, "v3"), "v3", "m7"},
        {record("file", false, std::nullopt), "file", "m7"},
        {record("folder", true, std::nullopt), "folder", "m7"},
        {record("sheet", false, std::nullopt), "sheet", "m7"},
        {record("file", false, ""), "", "m7"},
        {record("file", false, "v\xc3\xa9"), "v\xc3\xa9", "m7"},
    };
    for (const auto& c : cases) {
        const FileProviderItem item(c.item);
        EXPECT_EQ(text(item.item_version().content_version), c.content) << c.item.kind;
        EXPECT_EQ(text(item.item_version().metadata_version), c.metadata) << c.item.kind;
    }
}

// The type follows the name's extension, and falls back to plain data when there is none or it is
// unknown. Being a folder outranks the name: "Photos.pdf" with a size of 99 is still a folder, and
// reports no size. A file of zero bytes reports 0, which differs from no size. Capabilities depend
// on the writable flag alone, 47 or 1.
TEST(ExtensionItem, FieldsSizesTypesAndCapabilities) {
    struct Case {
        Item item;
        std::optional<std::int64_t> size;
        std::string type;
        std::uint64_t capabilities;
    };
    const std::string data = UTType::data().identifier();
    const Case cases[] = {
        {record("file", false, "v", "report.pdf"), 7, UTType::pdf().identifier(), 47},
        {record("file", false, "v", "empty.pdf", true, 0), 0, UTType::pdf().identifier(), 47},
        {record("file", false, "v", "no extension"), 7, data, 47},
        {record("file", false, "v", "odd.zzqqxx", false), 7, data, 1},
        {record("doc", false, std::nullopt, "Minutes.korvanedoc", false), 7, data, 1},
        {record("folder", true, std::nullopt, "Photos.pdf", true, 99), std::nullopt, UTType::folder().identifier(),
         47},
        {record("folder", true, std::nullopt, "Theirs", false), std::nullopt, UTType::folder().identifier(), 1},
    };
    for (const auto& c : cases) {
        const FileProviderItem item(c.item);
        EXPECT_EQ(item.item_identifier(), "id1");
        EXPECT_EQ(item.parent_item_identifier(), "root:mine");
        EXPECT_EQ(item.filename(), c.item.filename);
        EXPECT_EQ(item.document_size(), c.size) << c.item.filename;
        // Stops the test before the next line dereferences a missing type.
        ASSERT_TRUE(item.content_type().has_value());
        EXPECT_EQ(item.content_type()->identifier(), c.type) << c.item.filename;
        EXPECT_EQ(item.capabilities(), c.capabilities) << c.item.filename;
    }
}

// Covers the constructor that takes an id and a name instead of an engine record. Only the exact
// id "root:shared" gets the reduced capabilities; a longer id or one in capitals gets 47, so the
// comparison is of the whole string and minds letter case.
TEST(ExtensionItem, FixedFolders) {
    struct Case {
        std::string id;
        std::uint64_t capabilities;
    };
    for (const Case& c : {Case{"root:mine", 47}, Case{"root:company", 47}, Case{"root:shared", 1},
                          Case{"root:shared2", 47}, Case{"ROOT:SHARED", 47},
                          Case{std::string(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER), 47}}) {
        const FileProviderItem item(c.id, "Name");
        EXPECT_EQ(item.item_identifier(), c.id);
        // Holds for the root container as well, which is its own parent.
        EXPECT_EQ(item.parent_item_identifier(), fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER);
        EXPECT_EQ(item.capabilities(), c.capabilities) << c.id;
        EXPECT_EQ(item.document_size(), std::nullopt);
        EXPECT_EQ(item.content_type(), UTType::folder());
        // Both versions are the same constant for each of these folders, so nothing about them
        // ever looks changed to a reader comparing versions.
        EXPECT_EQ(text(item.item_version().content_version), "root");
        EXPECT_EQ(text(item.item_version().metadata_version), "root");
    }
}

TEST(ExtensionItem, RootsAreTheSameThreeObjectsFromTwoThreads) {
    // Each thread writes its own vector, and both are joined before either is read, so the only
    // thing they share is whatever roots() does inside.
    std::vector<FileProviderItem::Pointer> first, second;
    std::thread a([&] { first = FileProviderItem::roots(); });
    std::thread b([&] { second = FileProviderItem::roots(); });
    a.join();
    b.join();
    ASSERT_EQ(first.size(), 3u);
    // Compares pointers, not contents: both threads must have been given the very same objects, in
    // the same order. Equal copies would fail.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, FileProviderItem::roots());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"root:mine", "My drive"}, {"root:company", "Company drive"}, {"root:shared", "Shared with me"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i]->item_identifier(), expected[i].first);
        EXPECT_EQ(first[i]->filename(), expected[i].second);
    }
}

// Three kinds carry only a platform code, and the text of an offline error is dropped on the way.
// Refused and local errors share code 512 and differ only in their description, which is kept even
// when empty; a read-only error has its own code, 513, and no description.
TEST(ExtensionConnection, EngineErrorsBecomePlatformErrors) {
    using foundation::Error;
    struct Case {
        SyncError given;
        Error expected;
    };
    const std::string cocoa(foundation::COCOA_ERROR_DOMAIN);
    const std::string description(foundation::LOCALIZED_DESCRIPTION_KEY);
    const Case cases[] = {
        {SyncError::signed_out(), provider_error(fileprovider::ErrorCode::not_authenticated)},
        {SyncError::start_over(), provider_error(fileprovider::ErrorCode::sync_anchor_expired)},
        {SyncError::not_found(), provider_error(fileprovider::ErrorCode::no_such_item)},
        {SyncError::read_only(), Error{cocoa, 513, {}}},
        {SyncError::changed_elsewhere(), provider_error(fileprovider::ErrorCode::cannot_synchronize)},
        {SyncError::refused("the name is taken"), Error{cocoa, 512, {{description, "the name is taken"}}}},
        {SyncError::refused(""), Error{cocoa, 512, {{description, ""}}}},
        {SyncError::offline("connection refused"), provider_error(fileprovider::ErrorCode::server_unreachable)},
        {SyncError::local("disk full"), Error{cocoa, 512, {{description, "disk full"}}}},
    };
    for (const auto& c : cases) {
        // The mapping takes and returns exception pointers, so ns_error is needed to turn the
        // result into a value that can be compared.
        const auto mapped = Connection::file_provider_error(std::make_exception_ptr(c.given));
        EXPECT_EQ(ns_error(mapped), c.expected) << c.given.what();
    }
    // Anything else passes unchanged.
    const auto platform = std::make_exception_ptr(PlatformError(foundation::cocoa_error(4)));
    // Exception pointers are equal only when they refer to the same exception object, so this also
    // rules out a rethrown or rewrapped copy.
    EXPECT_EQ(Connection::file_provider_error(platform), platform);
    const auto boundary = std::make_exception_ptr(BoundaryInternalError::incomplete_data());
    EXPECT_EQ(Connection::file_provider_error(boundary), boundary);
    // ns_error can describe an error that the mapping left alone: the domain comes from the
    // error's type and the description from its message.
    const auto other = ns_error(boundary);
    EXPECT_EQ(other.domain, "KorvaneDrive.BoundaryInternalError");
    EXPECT_EQ(other.localized_description(), "The buffer still has data after lifting its containing value");
}

// Served without an engine: a domain whose workspace has no token at all.
class ExtensionWithoutEngine : public testing::Test {
protected:
    // Declared before the extension so that the folders exist while it is constructed and are
    // still there when it is destroyed. No test here keeps a token for localhost:9.
    UserFolders folders_;
    FileProviderExtension extension_{fileprovider::Domain{"localhost:9", "Korvane"}};
};

TEST_F(ExtensionWithoutEngine, RootAndFixedFoldersAnsweredAtOnce) {
    std::optional<ItemAnswer> root;
    // The handler writes to a local variable and nothing waits for it, so it must have run by the
    // time item() returns. A later answer would fail the ASSERT below.
    auto progress = extension_.item(std::string(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER), {},
                                    [&](fileprovider::ItemPointer item, auto error) { root = ItemAnswer{item, error}; });
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->error, std::nullopt);
    // The root has no name of its own; it shows the display name given with the domain.
    EXPECT_EQ(root->item->filename(), "Korvane");
    EXPECT_EQ(root->item->item_identifier(), fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER);
    EXPECT_EQ(root->item->content_type(), UTType::folder());
    // Nothing is left to count for an answer given at once. A request that goes to the engine has
    // a total of 1, as the sign-in test shows.
    EXPECT_EQ(progress->total_unit_count(), 0);

    for (std::size_t i = 0; i < 3; ++i) {
        std::optional<ItemAnswer> fixed;
        const auto& expected = FileProviderItem::roots()[i];
        extension_.item(expected->item_identifier(), {},
                        [&](fileprovider::ItemPointer item, auto error) { fixed = ItemAnswer{item, error}; });
        ASSERT_TRUE(fixed.has_value());
        // The same object that roots() holds, not a copy with equal fields.
        EXPECT_EQ(fixed->item, expected);
    }
    // Asked last, so it shows that none of the answers above brought an engine into being.
    EXPECT_FALSE(extension_.connection()->has_engine());
}

TEST_F(ExtensionWithoutEngine, ListingsOfRootWorkingSetAndTrash) {
    auto root = std::make_shared<Listing>();
    extension_.enumerator(std::string(fileprovider::ROOT_CONTAINER_ITEM_IDENTIFIER), {}).value()->enumerate_items(root, {});
    // Polls instead of waiting, so an answer that doesn't come within the call fails the test
    // rather than blocking it.
    ASSERT_TRUE(root->finished_now());
    EXPECT_EQ(root->calls, (std::vector<std::string>{"did_enumerate", "finish"}));
    ASSERT_EQ(root->batches.size(), 1u);
    // The copy only converts the pointer type; the comparison is still by pointer, and so covers
    // both identity and order.
    EXPECT_EQ(root->batches[0], std::vector<fileprovider::ItemPointer>(FileProviderItem::roots().begin(),
                                                                        FileProviderItem::roots().end()));
    for (auto container : {fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER,
                           fileprovider::TRASH_CONTAINER_ITEM_IDENTIFIER}) {
        auto listing = std::make_shared<Listing>();
        // The page handed in makes no difference: both containers finish straight away, without
        // even an empty did_enumerate.
        extension_.enumerator(std::string(container), {}).value()->enumerate_items(listing, {'p'});
        ASSERT_TRUE(listing->finished_now());
        EXPECT_EQ(listing->calls, std::vector<std::string>{"finish"});
    }
    EXPECT_FALSE(extension_.connection()->has_engine());
}

TEST_F(ExtensionWithoutEngine, EngineRequestsWithoutATokenAskForSignIn) {
    Answered<ItemAnswer> item;
    // Has the prefix of the fixed folders but is none of them, so it isn't answered on the spot
    // and needs the engine. The reply may come after item() returns, hence the holder that waits.
    auto progress = extension_.item("root:other", {}, [&](auto i, auto e) { item.set({i, e}); });
    auto answer = item.get();
    EXPECT_EQ(answer.item, nullptr);
    EXPECT_EQ(answer.error, provider_error(fileprovider::ErrorCode::not_authenticated));
    EXPECT_EQ(progress->total_unit_count(), 1);
    // The failed request leaves its one unit uncompleted.
    EXPECT_EQ(progress->completed_unit_count(), 0);

    auto listing = std::make_shared<Listing>();
    // The enumerator is a temporary that the test lets go of at the end of this statement, before
    // it waits. The pending request can't count on the caller to keep it alive.
    extension_.enumerator("root:mine", {}).value()->enumerate_items(listing, {});
    listing->done();
    EXPECT_EQ(listing->calls, std::vector<std::string>{"error"});
    EXPECT_EQ(listing->error, provider_error(fileprovider::ErrorCode::not_authenticated));

    Answered<std::optional<fileprovider::SyncAnchor>> anchor;
    // This handler has no place for an error, so the missing token shows up as no anchor.
    extension_.enumerator("root:mine", {}).value()->current_sync_anchor([&](auto a) { anchor.set(a); });
    EXPECT_EQ(anchor.get(), std::nullopt);
    EXPECT_FALSE(extension_.connection()->has_engine());
    // Still 0 after three failed requests: being turned away for want of a token doesn't count as
    // a new session.
    EXPECT_EQ(extension_.connection()->session_generation(), 0u);
}

TEST(ExtensionRegistry, PrincipalClassIsKnownByItsRuntimeName) {
    // Has to come before make(), which finds the class by its name as a string.
    register_principal_class();
    auto principal = fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension",
                                                               fileprovider::Domain{"localhost", "Korvane"});
    // Gives null both for an object of another class and for no object at all, so the ASSERT
    // covers either. The raw pointer only borrows; principal keeps the object alive until the test
    // ends.
    auto* extension = dynamic_cast<FileProviderExtension*>(principal.get());
    ASSERT_NE(extension, nullptr);
    // Shows that the domain handed to the registry reaches the connection inside the new object.
    EXPECT_EQ(extension->connection()->domain().identifier, "localhost");
}

}  // namespace
