// The service's rules without HTTP: access, the change feed, tus offsets and
// the sign-in grants.
#include "codec.h"
#include "service.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane_workspace {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Works on a Service object directly, each test with a directory of its own and two users. Rules
// are checked on returned values and errors, whose status numbers are the same ones an HTTP client
// would see.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place and creates the directory, so the pattern must be a
    // writable string that ends in them; dir is set from it after the call.
    std::string pattern = (fs::temp_directory_path() / "korvane-service-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    service = std::make_unique<Service>(dir, Options{});
    alice = *service->add_user("Alice");
    bob = *service->add_user("Bob");
  }
  void TearDown() override {
    // The service goes first, so that it no longer uses the directory when this is deleted.
    service.reset();
    fs::remove_all(dir);
  }

  // Reads one page after an anchor. An error is recorded as a failure with its message and a null
  // Json comes back, so the test can carry on to its next expectation.
  Json page(const std::string& user, const std::string& since, int limit = 500) {
    auto r = service->changes(user, {{"since", since}, {"limit", std::to_string(limit)}});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  // Without "since" the feed reports nothing old and just gives the anchor for now. Tests take it
  // before a change and read from it afterwards.
  std::string head(const std::string& user) { return (*service->changes(user, {}))["anchor"]; }

  // One PATCH: begin, append, end.
  Result<Service::UploadState> patch(const std::string& user, const std::string& id, std::uint64_t offset,
                                     const std::string& bytes) {
    // The offset is passed as text, the way it arrives in a header, so the service's own parsing
    // is covered too. Errors from the beginning and the end are both returned to the caller; a
    // failed append is a test failure here.
    auto p = service->begin_patch(user, id, std::to_string(offset), bytes.size());
    if (!p) return tl::unexpected(p.error());
    EXPECT_TRUE(service->append(*p, bytes.data(), bytes.size()));
    return service->end_patch(*p);
  }

  fs::path dir;
  std::unique_ptr<Service> service;
  std::string alice, bob;
};

TEST_F(ServiceTest, PathsAsInTheUsersFolder) {
  // Lays out one example for every root a path can start from: Alice's own drive, the company
  // drive, and a folder of Bob's that is shared with her. The trashed file and the two equal names
  // are there for the 404 and 409 cases.
  auto plans = *service->make_folder(alice, Place::personal(), "Plans");
  auto plan = *service->make_file(alice, Place::folder(plans), "plan.txt", "p");
  auto team = *service->make_folder(bob, Place::company_drive(), "Team");
  auto notes = *service->make_doc(bob, Place::folder(team), "Notes", DocKind::doc);
  auto drafts = *service->make_folder(bob, Place::personal(), "Drafts");
  auto draft = *service->make_file(bob, Place::folder(drafts), "draft.txt", "d");
  ASSERT_TRUE(service->share(drafts, alice, Access::editor));
  auto gone = *service->make_file(alice, Place::personal(), "gone.txt", "g");
  ASSERT_TRUE(service->trash(alice, gone));
  ASSERT_TRUE(service->make_file(alice, Place::personal(), "twice.txt", "1"));
  ASSERT_TRUE(service->make_file(alice, Place::personal(), "twice.txt", "2"));

  struct Case {
    std::string user, path;
    int status;  // 200: found
    std::string id;
  };
  // The first part of a path must be one of the three roots with something after it, otherwise the
  // answer is 400. Extra slashes don't count. A name that two nodes share gives 409, because
  // choosing one of them would be a guess.
  const Case cases[] = {
      {alice, "My drive/Plans/plan.txt", 200, plan},
      {alice, "/My drive//Plans/", 200, plans},
      {alice, "Company drive/Team/Notes", 200, notes},
      {alice, "Shared with me/Drafts/draft.txt", 200, draft},
      {bob, "My drive/Drafts/draft.txt", 200, draft},
      {bob, "Shared with me/Drafts", 404, ""},     // Bob's own, not shared with him
      {bob, "My drive/Plans", 404, ""},           // Alice's
      {alice, "My drive/plans/plan.txt", 404, ""},  // names match exactly
      {alice, "My drive/gone.txt", 404, ""},      // trashed
      {alice, "My drive/twice.txt", 409, ""},
      {alice, "My drive", 400, ""},
      {alice, "Plans/plan.txt", 400, ""},
      {"u_nobody", "My drive/Plans", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = service->find_path(c.user, c.path);
    if (c.status == 200) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ((*found)["id"], c.id);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().status, c.status);
    }
  }
  // The list follows the order in which SetUp added the users, Alice first.
  auto users = service->users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], std::make_pair(alice, std::string("Alice")));
  EXPECT_EQ(users[1], std::make_pair(bob, std::string("Bob")));
}

TEST_F(ServiceTest, AccessFollowsOwnershipSharesAndCompany) {
  auto folder = *service->make_folder(alice, Place::personal(), "Private");
  auto file = *service->make_file(alice, Place::folder(folder), "a.txt", "hello");
  auto company = *service->make_folder(alice, Place::company_drive(), "Team");

  EXPECT_EQ(service->get(bob, file).error().status, 404);  // invisible, not forbidden
  // Bob was given no share for this folder: lying in the company drive is enough to make him an
  // editor.
  EXPECT_EQ((*service->get(bob, company))["access"], "editor");
  ASSERT_TRUE(service->share(folder, bob, Access::viewer));
  // The share is on the folder and the access is read on the file inside it, so this covers
  // inheritance. Now that Bob can see the file, the refusals below are 403 and no longer 404.
  EXPECT_EQ((*service->get(bob, file))["access"], "viewer");
  EXPECT_EQ(service->save(bob, file, "x", std::nullopt).error().status, 403);
  EXPECT_EQ(service->rename_to(bob, file, "b.txt").error().status, 403);
  auto shared = *service->shared_with_me(bob);
  // One item, the folder that was shared; the file he reaches through it isn't listed separately.
  ASSERT_EQ(shared["items"].size(), 1u);
  EXPECT_EQ(shared["items"][0]["id"], folder);

  // A folder can't go inside its own subtree; only the owner takes a node to their drive.
  auto inner = *service->make_folder(alice, Place::folder(folder), "Inner");
  EXPECT_EQ(service->move_to(alice, folder, Place::folder(inner)).error().status, 400);
  // Sharing again replaces viewer by editor. Bob can now change the file, so the 403 that follows
  // is about ownership and not about missing edit rights.
  ASSERT_TRUE(service->share(folder, bob, Access::editor));
  EXPECT_EQ(service->move_to(bob, file, Place::personal()).error().status, 403);

  ASSERT_TRUE(service->trash(alice, folder));
  // Trashing a folder hides what is inside it as well, even from the owner.
  EXPECT_EQ(service->get(alice, file).error().status, 404);
}

TEST_F(ServiceTest, FeedPagesReportCurrentStateOncePerNode) {
  std::string anchor = head(alice);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*service->make_folder(alice, Place::personal(), "f" + std::to_string(i)));
  ASSERT_TRUE(service->rename_to(alice, ids[0], "renamed"));
  ASSERT_TRUE(service->trash(alice, ids[1]));
  // Bob's own work never shows in Alice's feed.
  ASSERT_TRUE(service->make_folder(bob, Place::personal(), "bob's"));

  // A page of two covers f0 and f1. Each is reported as it is now and not as it was when created:
  // f0 already has its new name, and f1, trashed since, appears under gone and not under changed.
  Json first = page(alice, anchor, 2);
  EXPECT_TRUE(first["more"]);
  ASSERT_EQ(first["changed"].size(), 1u);
  EXPECT_EQ(first["changed"][0]["name"], "renamed");
  EXPECT_EQ(first["gone"], Json::array({ids[1]}));

  // Later events for a node already reported come again with its state then.
  std::string at = first["anchor"];
  std::set<std::string> names;
  // Every round has to go on from the anchor just received; with the old one the same page would
  // come back and the loop wouldn't end. The pages bring f2 to f4, then f0 once more for its
  // rename and f1 for its removal.
  for (bool more = true; more;) {
    Json next = page(alice, at, 2);
    EXPECT_LE(next["changed"].size() + next["gone"].size(), 2u);
    for (const auto& node : next["changed"]) names.insert(node["name"].get<std::string>());
    at = next["anchor"];
    more = next["more"];
  }
  EXPECT_EQ(names, (std::set<std::string>{"f2", "f3", "f4", "renamed"}));
  EXPECT_TRUE(page(alice, at)["changed"].empty());

  // Sharing puts the node into Bob's feed; trashing it makes it gone there.
  std::string bob_anchor = head(bob);
  ASSERT_TRUE(service->share(ids[2], bob, Access::viewer));
  EXPECT_EQ(page(bob, bob_anchor)["changed"][0]["access"], "viewer");
  // Moves past the share, so the next page holds nothing but the effect of the trashing.
  bob_anchor = page(bob, bob_anchor)["anchor"];
  ASSERT_TRUE(service->trash(alice, ids[2]));
  EXPECT_EQ(page(bob, bob_anchor)["gone"], Json::array({ids[2]}));

  // Both marks are set without any change to a node and are delivered with Alice's next page,
  // although the anchor there is already at the end of the feed.
  service->feed_resync(alice);
  service->feed_look_again(alice, ids[3]);
  Json flagged = page(alice, at);
  EXPECT_TRUE(flagged["resync"]);
  EXPECT_EQ(flagged["look_again"], Json::array({ids[3]}));
}

// The feed's test faults: a page cap whatever the client asks, and an old
// entry repeated once, first in the next page that goes on from an anchor.
TEST_F(ServiceTest, FeedFaultsCapPagesAndRepeatAnOldEntryOnce) {
  std::string anchor = head(alice);
  std::string id = *service->make_folder(alice, Place::personal(), "before");
  // A copy from before the rename: this outdated entry is what the feed is told to repeat.
  Json old = *service->get(alice, id);
  ASSERT_TRUE(service->rename_to(alice, id, "after"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->make_folder(alice, Place::personal(), "f" + std::to_string(i)));

  service->set_feed_page_limit(2);
  service->feed_repeat(alice, old);
  EXPECT_TRUE((*service->changes(alice, {}))["changed"].empty());  // a first read starts from now
  Json first = page(alice, anchor);
  EXPECT_TRUE(first["more"]);
  // Two entries by the cap and the repeated one on top, although page() asks for 500. Creating and
  // renaming the first folder count as a single entry, so the second one is the first of the three
  // new folders.
  ASSERT_EQ(first["changed"].size(), 3u);
  EXPECT_EQ(first["changed"][0], old);
  EXPECT_EQ(first["changed"][1]["name"], "after");
  // The differing metadata version is how a client can tell the old entry from the current one.
  EXPECT_NE(first["changed"][1]["metadata_version"], old["metadata_version"]);
  Json second = page(alice, first["anchor"]);
  EXPECT_EQ(second["changed"].size(), 2u);
  EXPECT_FALSE(second["more"]);

  // Zero lifts the cap. Reading again from the first anchor gives the four folders once each,
  // without the old entry, as its single repeat is used up.
  service->set_feed_page_limit(0);
  Json all = page(alice, anchor);
  EXPECT_EQ(all["changed"].size(), 4u);
  EXPECT_FALSE(all["more"]);
}

TEST_F(ServiceTest, UnusableAnchorsAnswerGone) {
  std::string anchor = head(alice);
  // Covers an empty anchor, text without the right form, a prefix with nothing behind it, a real
  // anchor that belongs to Bob, and a well-formed one that was put together by hand and not issued
  // by the service.
  const std::string bad[] = {"", "garbage", "a", head(bob), "a" + codec::base64url(alice + "\n1\n999")};
  for (const auto& since : bad) {
    auto r = service->changes(alice, {{"since", since}, {"limit", "10"}});
    ASSERT_FALSE(r) << since;
    EXPECT_EQ(r.error().status, 410) << since;
  }
  // The same anchor works here and fails after expire_anchors, so the 410 below comes from the
  // expiry alone.
  EXPECT_TRUE(service->changes(alice, {{"since", anchor}}));
  service->expire_anchors(alice);
  EXPECT_EQ(service->changes(alice, {{"since", anchor}}).error().status, 410);
  EXPECT_EQ(service->changes(alice, {{"limit", "0"}}).error().status, 400);
}

TEST_F(ServiceTest, UploadOffsetsAreChecked) {
  auto up = service->create_upload(alice, {{"scope", "personal"}}, "10", "filename " + codec::base64("n.bin"));
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->node_id);
  ASSERT_TRUE(patch(alice, up->id, 0, "01234"));

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    int status;
  };
  // The upload stands at 5 of 10. Offset 0 is behind and 7 is ahead, and both are 409 even though
  // 7 + 3 would fit. Offset 5 is right, but 5 + 6 = 11 goes over the announced length, so that is
  // 413.
  const Case refused[] = {{0, 5, 409}, {7, 3, 409}, {5, 6, 413}};
  for (const auto& c : refused) {
    auto r = service->begin_patch(alice, up->id, std::to_string(c.offset), c.length);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status) << c.offset;
  }
  EXPECT_EQ(service->begin_patch(alice, up->id, "x", 1).error().status, 400);
  // Bob gets 404 and not 403, so he can't learn that the upload exists.
  EXPECT_EQ(service->begin_patch(bob, up->id, "5", 1).error().status, 404);

  // A second request while one is sending is refused, and the first still lands.
  auto busy = service->begin_patch(alice, up->id, "5", 5);
  ASSERT_TRUE(busy);
  EXPECT_EQ(service->begin_patch(alice, up->id, "5", 5).error().status, 409);
  ASSERT_TRUE(service->append(*busy, "56789", 5));
  // The file comes into being here, when 5 + 5 reaches the announced 10 bytes; before that the
  // upload has no node id.
  auto done = service->end_patch(*busy);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->node_id);
  EXPECT_EQ(*service->content(*done->node_id, std::nullopt), "0123456789");
  Json node = *service->get(alice, *done->node_id);
  EXPECT_EQ(node["size"], 10);
  EXPECT_EQ(node["content_hash"], codec::hex(codec::sha256("0123456789")));

  // With a length of 0 no PATCH would ever follow, so the upload has to be complete as soon as it
  // is created.
  auto empty = service->create_upload(alice, {{"scope", "personal"}}, "0", "filename " + codec::base64("e"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->node_id);
}

TEST_F(ServiceTest, SavesCheckTheExpectedVersion) {
  auto file = *service->make_file(alice, Place::personal(), "doc.txt", "v1");
  std::string v1 = (*service->get(alice, file))["current_version_id"];
  std::string m1 = (*service->get(alice, file))["metadata_version"];
  // Builds upload metadata that targets an existing node. The expected version goes with it, so
  // the service can tell whether the client started from the current content.
  auto meta = [&](const std::string& expect) {
    return "node " + codec::base64(file) + ",expect " + codec::base64(expect);
  };
  auto stale = service->create_upload(alice, {}, "2", meta("v_old"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_NE(stale.error().message.find("changed elsewhere"), std::string::npos);

  // Another save lands while ours is on its way: ours is refused at the end,
  // and the other version stays current.
  auto up = service->create_upload(alice, {}, "2", meta(v1));
  ASSERT_TRUE(up);
  ASSERT_TRUE(service->share(file, bob, Access::editor));
  ASSERT_TRUE(service->save(bob, file, "theirs", v1));
  auto late = patch(alice, up->id, 0, "v2");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, 409);
  EXPECT_EQ(*service->content(file, std::nullopt), "theirs");
  // The first version can still be read by its id after Bob's save has replaced it as the current
  // one.
  EXPECT_EQ(*service->content(file, v1), "v1");
  EXPECT_NE((*service->get(alice, file))["metadata_version"], m1);

  // The expectations tell two refusals apart: a document made with make_doc exists but doesn't
  // take uploaded content (403), and an unknown id is 404.
  auto doc = *service->make_doc(alice, Place::personal(), "Notes", DocKind::doc);
  EXPECT_EQ(service->create_upload(alice, {}, "1", "node " + codec::base64(doc)).error().status, 403);
  EXPECT_EQ(service->create_upload(alice, {}, "1", "node " + codec::base64("n_none")).error().status, 404);
}

TEST_F(ServiceTest, CodeGrantChecksTheProofKeyOnce) {
  const std::string verifier = codec::token();
  // The S256 method of PKCE: the sign-in request carries just the hash, and the verifier itself is
  // shown when the code is redeemed. Someone who sees the code alone can't use it.
  const std::string challenge = codec::base64url(codec::sha256(verifier));
  const Service::Query request = {{"client_id", "korvane-desktop"},
                                  {"redirect_uri", "korvane://oauth"},
                                  {"response_type", "code"},
                                  {"state", "s t"},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"}};
  // Without approval at once the user is asked: no answer yet.
  service->set_approve_sign_in(false);
  EXPECT_EQ(*service->authorize(request), std::nullopt);
  service->set_approve_sign_in(true);
  // Asks for a new code each time, since a code is spent after one attempt. The answer has two
  // layers, a result that may be an error and an optional that is empty while the user is being
  // asked. The space in the state must come back as '+', and the code is the last parameter, so
  // everything after "code=" belongs to it.
  auto code_for = [&]() {
    auto answer = service->authorize(request);
    EXPECT_TRUE(answer && *answer);
    auto location = *answer;
    EXPECT_EQ(location->rfind("korvane://oauth?state=s+t&code=", 0), 0u) << *location;
    return location->substr(location->find("code=") + 5);
  };
  auto redeem = [&](const std::string& code, const std::string& v) {
    return service->token({{"grant_type", "authorization_code"},
                           {"code", code},
                           {"redirect_uri", "korvane://oauth"},
                           {"code_verifier", v},
                           {"client_id", "korvane-desktop"}});
  };
  EXPECT_EQ(redeem(code_for(), codec::token()).error().status, 400);  // wrong verifier burns the code
  std::string code = code_for();
  auto tokens = redeem(code, verifier);
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(redeem(code, verifier));  // single use
  // The reused code withdrew what it gave.
  EXPECT_FALSE(service->token({{"grant_type", "refresh_token"},
                               {"refresh_token", (*tokens)["refresh_token"]},
                               {"client_id", "korvane-desktop"}}));

  service->set_deny_sign_in(true);
  auto denied = service->authorize({{"client_id", "korvane-desktop"}, {"redirect_uri", "korvane://oauth"},
                                    {"state", "S"}});
  // A refusal by the user is still a redirect, with the state returned so that the app can match
  // it to its request.
  EXPECT_EQ(**denied, "korvane://oauth?state=S&error=access_denied");
  // For a redirect address that isn't accepted the answer is a plain error and not a redirect, so
  // nothing is sent to that address.
  EXPECT_EQ(service->authorize({{"client_id", "korvane-desktop"}, {"redirect_uri", "https://elsewhere"}})
                .error()
                .status,
            400);
}

TEST_F(ServiceTest, RefreshTokensRotateAndReuseEndsTheChain) {
  auto refresh = [&](const std::string& token) {
    return service->token({{"grant_type", "refresh_token"}, {"refresh_token", token},
                           {"client_id", "korvane-desktop"}});
  };
  std::string first = *service->new_refresh_token(alice);
  auto second = refresh(first);
  ASSERT_TRUE(second);
  std::string second_token = (*second)["refresh_token"];
  // Using the first token a second time is refused and also ends the chain. That is why the second
  // token fails on the next line, although it was never used itself.
  EXPECT_EQ(refresh(first).error().status, 400);
  EXPECT_FALSE(refresh(second_token));

  auto fresh = refresh(*service->new_refresh_token(alice));
  ASSERT_TRUE(fresh);
  // Follows the whole way to a session: a refresh token gives an access token, that gives an
  // engine token, and exchanging this gives the session. It needs the new chain started above, as
  // the first one has been ended.
  auto engine = service->engine_token((*fresh)["access_token"]);
  ASSERT_TRUE(engine);
  auto session = service->exchange((*engine)["token"]);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["user_id"], alice);
  EXPECT_EQ(service->exchange((*engine)["token"]).error().status, 401);  // engine tokens are single use
  EXPECT_EQ(*service->session_user((*session)["session"]), alice);
  // Sessions and access tokens expire separately, so each is expired and checked on its own; both
  // then answer 401.
  service->expire_sessions(alice);
  EXPECT_EQ(service->session_user((*session)["session"]).error().status, 401);
  service->expire_access_tokens(alice);
  EXPECT_EQ(service->engine_token((*fresh)["access_token"]).error().status, 401);
}

}  // namespace
}  // namespace korvane_workspace
