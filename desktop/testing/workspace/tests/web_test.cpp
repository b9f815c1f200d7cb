// The local web app over real HTTP: the pages, their content types and key
// elements, the web log-in, and the sign-in approval with its refusals.
#include "client.h"
#include "workspace.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <regex>
#include <string>

namespace korvane_workspace {
namespace {

using namespace korvane_workspace::testing;
using Json = nlohmann::json;

// Encodes without padding: bytes are shifted into acc and leave it six bits at a time, highest
// first. At most 5 bits wait before a byte comes in, so old high bits in acc are harmless, as the
// mask with 63 drops them. A 32-byte digest has 256 bits, which gives 42 full characters and one
// for the last 4 bits, 43 in all.
std::string base64url(const std::string& bytes) {
  static const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 63];
    }
  }
  // Leftover bits move to the top of a final six-bit group and zeros fill the rest. For the one
  // byte "v" (0x76) the loop writes "d" and leaves 10, which becomes 100000 and writes "g".
  if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 63];
  return out;
}

// The result is the 32 raw bytes, not hex text. It is built with an explicit length because a
// digest may contain zero bytes.
std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string form_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// With approve_sign_in off, the authorization page asks the user, which the approval tests below
// depend on.
Options asking() {
  Options options;
  options.approve_sign_in = false;
  return options;
}

// Googletest builds a new fixture for each test, so no test sees another's sessions or documents.
// The order of the fields matters: seed_demo needs a running ws, and challenge is computed from
// verifier.
class WebApp : public ::testing::Test {
 protected:
  Workspace ws{asking()};
  SeededUser dana = seed_demo(ws);
  // 43 characters is the shortest verifier PKCE allows, and "v" needs no escaping in a form.
  const std::string verifier = std::string(43, 'v');
  const std::string challenge = base64url(sha256(verifier));

  // A new Client serves each call, so no cookie is carried over; a test that wants a session must
  // pass the cookie header itself.
  Answer get(const std::string& target, const Headers& headers = {}) {
    return Client(ws.port()).call("GET", target, headers);
  }
  // The headers are taken by value so that adding the content type leaves the caller's list
  // unchanged.
  Answer post(const std::string& target, const std::string& form, Headers headers = {}) {
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    return Client(ws.port()).call("POST", target, headers, form);
  }
  // The same string serves as the query of the GET and as the start of the form in the POST, so
  // both describe the same request. The state decodes to "st=8"; its own equals sign shows whether
  // the service escapes it again on the way back.
  std::string authorize_query(const std::string& redirect = "korvane://oauth",
                              const std::string& client = "korvane-desktop") {
    return "client_id=" + form_encode(client) + "&redirect_uri=" + form_encode(redirect) +
           "&response_type=code&state=st%3D8&code_challenge=" + challenge +
           "&code_challenge_method=S256&device_name=Dana%27s+Mac&platform=mac";
  }
  // Signs the demo user in with one click; returns the cookie header to send.
  Headers signed_in() {
    Answer page = get("/users/log-in/");
    std::smatch m;
    std::regex button("name=\"user\" value=\"([^\"]+)\"");
    // EXPECT is used because ASSERT macros can't return from a function that has a result. Without
    // a match m[1] is empty, and the log-in below then fails its own checks. The matches point
    // into page.body, so page must outlive m.
    EXPECT_TRUE(std::regex_search(page.body, m, button));
    Answer done = post("/users/log-in/", "next=%2Fdrive&user=" + m[1].str());
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(done.header("location"), "/drive");
    std::string cookie = done.header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    // A browser sends back only the name=value pair, so everything from the first semicolon on,
    // such as HttpOnly, is cut off.
    return {{"cookie", cookie.substr(0, cookie.find(';'))}};
  }
  // Takes the hidden token out of an approval page, or returns an empty string after a recorded
  // failure. The result is a copy, so the page may be a temporary.
  std::string form_token(const std::string& page) {
    std::smatch m;
    std::regex token("name=\"form_token\" value=\"([^\"]+)\"");
    EXPECT_TRUE(std::regex_search(page, m, token));
    return m[1].str();
  }
};

TEST_F(WebApp, PagesAnswerWithTheirTypesAndElements) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    std::vector<std::string> has;
  };
  // An empty list checks just the status and the type. The row with ".." asks for a page file from
  // outside /static/ and must get the same 404 as an unknown path.
  const Case cases[] = {
      {"/", 302, "text/html; charset=utf-8", {}},
      {"/drive", 200, "text/html; charset=utf-8",
       {"id=\"connect\"", "id=\"forget\"", "id=\"drive-state\"", "id=\"doc-link\"", "href=\"https://example.org/\"",
        "id=\"download-link\"", "id=\"open-popup\"", "id=\"download-state\"", "/static/drive.js"}},
      {"/drive?drive=connected", 200, "text/html; charset=utf-8", {"id=\"drive-notice\""}},
      {"/drive/popup", 200, "text/html; charset=utf-8", {"id=\"close\"", "close_window"}},
      {"/static/drive.js", 200, "text/javascript; charset=utf-8",
       {"window.__KORVANE__", "'drive_status'", "'drive_connect'", "'drive_forget'", "korvane:download",
        "window.open("}},
      {"/static/style.css", 200, "text/css; charset=utf-8", {}},
      {"/users/log-in/", 200, "text/html; charset=utf-8", {"Continue as Dana Demo", "id=\"log-in-form\""}},
      {"/users/log-in/handed-over?x=1", 200, "text/html; charset=utf-8", {"id=\"log-in-form\""}},
      {"/static/../drive.html", 404, "application/json", {}},
      {"/nowhere", 404, "application/json", {}},
  };
  for (const auto& c : cases) {
    // The checks don't stop at a failure, so the trace tells which row it came from.
    SCOPED_TRACE(c.target);
    Answer a = get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-type"), c.type);
    for (const auto& text : c.has) EXPECT_NE(a.body.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(get("/").header("location"), "/drive");
  Answer sample = get("/drive/download/korvane-sample.txt");
  EXPECT_EQ(sample.status, 200);
  EXPECT_EQ(sample.header("content-disposition"), "attachment; filename=\"korvane-sample.txt\"");
}

// Runs through the two kinds of session, then the document pages with and without a web session.
TEST_F(WebApp, TheDriveAndDocumentsNeedTheWebSession) {
  EXPECT_EQ(get("/web/api/drive").status, 401);
  // A files session is no web session, and the other way round.
  EXPECT_EQ(get("/web/api/drive", {{"authorization", "Bearer " + dana.session}}).status, 401);
  // Here the files session sits in the web cookie itself, so the refusal depends on the value and
  // not on a missing cookie.
  EXPECT_EQ(get("/web/api/drive", {{"cookie", "korvane_web=" + dana.session}}).status, 401);
  Headers cookie = signed_in();
  EXPECT_EQ(get("/files/api/v1/nodes?scope=personal", cookie).status, 401);

  Answer drive = get("/web/api/drive", cookie);
  ASSERT_EQ(drive.status, 200);
  // The object isn't const, so a missing key reads as null and fails the check instead of being
  // undefined behaviour.
  Json body = Json::parse(drive.body);
  EXPECT_EQ(body["user"]["name"], "Dana Demo");
  EXPECT_FALSE(body["items"].empty());
  ASSERT_TRUE(body["document"].is_object());

  // The document pages are where link files point: /docs/, /sheets/, /slides/.
  auto doc = *ws.add_doc(dana.id, Place::personal(), "Q3 <plan>", DocKind::doc);
  auto sheet = *ws.add_doc(dana.id, Place::personal(), "Numbers", DocKind::sheet);
  auto folder = *ws.add_folder(dana.id, Place::personal(), "Box");
  struct Case {
    std::string target;
    int status;
    std::string has;
  };
  // The title "Q3 <plan>" must arrive escaped, or it would be read as markup. A folder's id is
  // real but not a document, so it gets the same not-found page as an unknown id.
  const Case cases[] = {
      {"/docs/" + doc, 200, "Q3 &lt;plan&gt;"},
      {"/sheets/" + sheet, 200, "data-kind=\"sheet\""},
      {"/docs/" + folder, 404, "id=\"not-found\""},
      {"/docs/n_missing", 404, "id=\"not-found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(c.target, cookie);
    EXPECT_EQ(a.status, c.status);
    // This holds for the 404 rows too: a missing document is answered with a page, while an
    // unknown path gets JSON.
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find(c.has), std::string::npos);
  }
  Answer signed_out = get("/docs/" + doc);
  EXPECT_EQ(signed_out.status, 302);
  // The id is appended unescaped, so this relies on ids having no characters that a query would
  // escape.
  EXPECT_EQ(signed_out.header("location"), "/users/log-in/?next=%2Fdocs%2F" + doc);
}

TEST_F(WebApp, ApprovalAsksTheUserAndAnswersAllowAndCancel) {
  const std::string target = "/oauth/authorize?" + authorize_query();
  Answer signed_out = get(target);
  EXPECT_EQ(signed_out.status, 302);
  // rfind with position 0 tests for a prefix. The whole request travels inside next, so the user
  // can come back to it after the log-in.
  EXPECT_EQ(signed_out.header("location").rfind("/users/log-in/?next=%2Foauth%2Fauthorize%3F", 0), 0u);

  Headers cookie = signed_in();
  Answer page = get(target, cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // Keeps other sites from showing the page in a frame, where they could trick the user into
  // clicking Allow.
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_NE(page.body.find("id=\"allow\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"cancel\""), std::string::npos);
  // The device name arrives as Dana%27s+Mac, is decoded, and is then escaped for HTML.
  EXPECT_NE(page.body.find("Dana&#39;s Mac"), std::string::npos);
  std::string token = form_token(page.body);
  std::string form = authorize_query() + "&form_token=" + token;

  // Cancel comes first and the same form is used again for Allow, so a decision must not use up
  // the form token.
  Answer cancelled = post("/oauth/authorize", form + "&decision=cancel", cookie);
  EXPECT_EQ(cancelled.status, 302);
  EXPECT_EQ(cancelled.header("location"), "korvane://oauth?state=st%3D8&error=access_denied");

  Answer allowed = post("/oauth/authorize", form + "&decision=allow", cookie);
  ASSERT_EQ(allowed.status, 302);
  std::string location = allowed.header("location");
  // An ASSERT, because the substr below makes sense only when "code=" is there.
  ASSERT_EQ(location.rfind("korvane://oauth?state=st%3D8&code=", 0), 0u);
  std::string code = location.substr(location.find("code=") + 5);
  // The exchange sends no cookie. What ties it to the approval is the code, the same redirect
  // address, and a verifier whose hash is the challenge sent earlier.
  Answer tokens = post("/oauth/token", "grant_type=authorization_code&client_id=korvane-desktop&redirect_uri=" +
                                           form_encode("korvane://oauth") + "&code=" + code +
                                           "&code_verifier=" + verifier);
  EXPECT_EQ(tokens.status, 200);
}

// Each row spoils one part of a form that would otherwise be accepted, so its status belongs to
// that part.
TEST_F(WebApp, ApprovalRefusesWhatTheUserDidNotChoose) {
  Headers cookie = signed_in();
  std::string token = form_token(get("/oauth/authorize?" + authorize_query(), cookie).body);
  // Keeps the valid cookie and is sent with the valid token, so the origin header alone must cause
  // the refusal.
  Headers foreign = cookie;
  foreign.emplace_back("origin", "http://evil.example");
  struct Case {
    const char* what;
    std::string form;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no form token", authorize_query() + "&decision=allow", cookie, 403},
      {"another session's token", authorize_query() + "&decision=allow&form_token=" + std::string(43, 'A'), cookie, 403},
      {"no web session", authorize_query() + "&decision=allow&form_token=" + token, {}, 401},
      {"a form from another site", authorize_query() + "&decision=allow&form_token=" + token, foreign, 403},
      {"no decision", authorize_query() + "&form_token=" + token, cookie, 400},
      {"an unknown redirect", authorize_query("https://evil.example/cb") + "&decision=allow&form_token=" + token,
       cookie, 400},
      {"an unknown client", authorize_query("korvane://oauth", "other") + "&decision=allow&form_token=" + token,
       cookie, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = post("/oauth/authorize", c.form, c.headers);
    EXPECT_EQ(a.status, c.status);
    // A refusal must not redirect, least of all to the address given in the form.
    EXPECT_EQ(a.header("location"), "");
  }
  // The page itself never redirects to an address it doesn't know.
  for (const auto& query : {authorize_query("https://evil.example/cb"), authorize_query("korvane://oauth", "x")}) {
    Answer a = get("/oauth/authorize?" + query, cookie);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.header("location"), "");
  }
  // Bad PKCE still goes back to the app, as an error.
  Answer bad = get("/oauth/authorize?client_id=korvane-desktop&redirect_uri=korvane%3A%2F%2Foauth&state=s"
                   "&response_type=code&code_challenge=short&code_challenge_method=S256",
                   cookie);
  // The challenge "short" has 5 characters where an S256 one has 43. Client and redirect address
  // are known here, so the error can go to the app together with its state.
  EXPECT_EQ(bad.header("location"), "korvane://oauth?state=s&error=invalid_request");
}

// Pat has a password and was added with false as the last argument, while Dana can log in with one
// click.
TEST_F(WebApp, LogInWithAPasswordAndLogOut) {
  auto pat = ws.add_web_user("Pat", "correct horse", false);
  ASSERT_TRUE(pat);
  Answer wrong = post("/users/log-in/", "name=Pat&password=nope&next=%2Fdrive");
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.header("set-cookie"), "");
  // The failed log-in keeps next, so a second try still leads to the page first asked for.
  EXPECT_EQ(wrong.header("location"), "/users/log-in/?failed=1&next=%2Fdrive");
  // A one-click log-in works only for users made that way.
  EXPECT_EQ(post("/users/log-in/", "user=" + dana.id).header("location"), "/drive");
  EXPECT_EQ(post("/users/log-in/", "user=" + *pat).header("location"), "/users/log-in/?failed=1&next=%2Fdrive");
  // The plus sign decodes to the space in "correct horse". The next value decodes to
  // "//evil.example", which starts with a slash like a local path but which a browser takes as
  // another host.
  Answer right = post("/users/log-in/", "name=Pat&password=correct+horse&next=%2F%2Fevil.example");
  EXPECT_EQ(right.header("location"), "/drive");  // only this site's paths are followed
  std::string cookie = right.header("set-cookie");
  Headers session = {{"cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(Json::parse(get("/web/api/drive", session).body)["user"]["name"], "Pat");
  EXPECT_EQ(post("/users/log-out", "", session).status, 303);
  // The old cookie is sent again on purpose: logging out must end the session in the service, not
  // just clear the browser's cookie.
  EXPECT_EQ(get("/web/api/drive", session).status, 401);
}

}  // namespace
}  // namespace korvane_workspace
