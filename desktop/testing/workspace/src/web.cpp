// The small local web app: the Drive page, the log-in page, the sign-in
// approval page and document pages. Pages are files of web/ built into the
// program; the few that show data get it filled in, HTML-escaped.
//
// Web sessions are their own kind of secret, carried in an HttpOnly,
// SameSite=Lax cookie; files sessions and sign-in tokens never open a page
// and a web session never opens the files API.
#include "codec.h"
#include "exchange.h"
#include "web_assets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace korvane_workspace {

namespace {

const std::string COOKIE = "korvane_web";
// 64 KiB, or 65536 bytes, is the most of a posted form that read_form lets body_text take in.
constexpr std::size_t FORM_LIMIT = 64 * 1024;
const std::string HTML = "text/html; charset=utf-8";

// Escapes both kinds of quote as well, so the result fits in a quoted attribute and in text. Each
// value must pass through once only: a second pass would turn &lt; into &amp;lt;.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One pass, so a filled-in value is never read as a mark itself.
std::string fill(const std::string& page, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto open = page.find("{{", at);
    // With "Hi {{NAME}}!" open is 3 and close is 9, so the key is the 4 characters from 5, and the
    // scan goes on at 11. A "{{" that is never closed ends the loop, and the rest is copied as it
    // stands.
    auto close = open == std::string::npos ? std::string::npos : page.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string key = page.substr(open + 2, close - open - 2);
    out.append(page, at, open - at);
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != values.end()) {
      out += it->second;
    } else {
      // A mark with no value stays in the page, braces and all.
      out.append(page, open, close + 2 - open);
    }
    at = close + 2;
  }
  out.append(page, at, std::string::npos);
  return out;
}

std::string asset(std::string_view name) {
  auto bytes = web_assets::find(name);
  // A missing page is an error of the build, not of the request, so it throws. Routes therefore
  // compare a name from the address with the names they know before they ask for it.
  if (!bytes) throw std::runtime_error("a page of the web app is missing");
  return std::string(*bytes);
}

std::string content_type_of(std::string_view name) {
  if (name.ends_with(".html")) return HTML;
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// Takes the first cookie of that name, without the spaces that follow each semicolon: "a=1;
// korvane_web=x" gives "x". An absent cookie and an empty one both give an empty string.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Split at the first equals sign only, so a value may hold more of them.
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return {};
}

// The approval form's proof that it came from a page this web session was
// shown: derived from the session, so nothing more is stored.
std::string form_token(const std::string& web_session) {
  // The page shows this hash and not the session secret itself. The prefix keeps it different from
  // a plain hash of the same session.
  return codec::base64url(codec::sha256("approve\n" + web_session));
}

// CRYPTO_memcmp needs two buffers of one length and takes the same time wherever they differ.
// Hashing first gives 32 bytes on each side, whatever was posted, even nothing.
bool same_secret(const std::string& a, const std::string& b) {
  std::string ha = codec::sha256(a);
  std::string hb = codec::sha256(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

// Only paths of this site are followed after a log-in.
std::string local_path(const std::string& next) {
  // Browsers read "//host" and "/\host" as addresses on another host although they start with a
  // slash, so both fall back to the Drive page.
  if (next.empty() || next[0] != '/' || next.starts_with("//") || next.starts_with("/\\")) return "/drive";
  for (char c : next) {
    // The path ends up in a location header, where a line break would start a new field, and
    // browsers drop tabs and line breaks from addresses. The cast keeps UTF-8 bytes of 0x80 and up
    // from counting as negative and being refused.
    if (static_cast<unsigned char>(c) < 0x20) return "/drive";
  }
  return next;
}

// Pages can name the signed-in user and carry the approval token, so they are not stored, and no
// site may put them in a frame.
Fields page_fields() {
  return {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}, {"x-frame-options", "DENY"},
          {"referrer-policy", "same-origin"}};
}

}  // namespace

// Routes are tried from top to bottom and each one that matches returns, so what reaches the end
// is a 404. The empty path is handled first, which is what lets the later routes read s[0]; those
// that read further segments check the size before.
void Server::web(Exchange& ex) {
  const auto& s = ex.segments;
  const std::string& m = ex.method;
  bool read_only = m == "GET" || m == "HEAD";
  std::string session = cookie_value(ex.header("cookie"), COOKIE);
  auto me = service_.web_user(session);

  auto page = [&](int code, const std::string& html) { ex.send(code, html, HTML, page_fields()); };
  // The log-in and log-out posts pass 303, which makes the browser fetch the next page with GET
  // instead of posting again. Extra fields such as set-cookie travel in the last argument.
  auto redirect = [&](const std::string& location, int code = 302, Fields more = {}) {
    more.emplace_back("location", location);
    more.emplace_back("cache-control", "no-store");
    ex.send(code, "<a href=\"" + escape_html(location) + "\">Continue</a>\n", HTML, std::move(more));
  };
  // The address is encoded whole, so /docs/n1 travels as next=%2Fdocs%2Fn1 and its own query can't
  // mix with the log-in page's.
  auto to_log_in = [&] { redirect("/users/log-in/?next=" + codec::form_encode(ex.target)); };
  // A form from another site must not act for the signed-in user.
  auto foreign_post = [&] {
    std::string origin = ex.header("origin");
    return !origin.empty() && origin != "http://" + ex.header("host");
  };
  // When this gives none the caller must simply return: an unreadable form has already been
  // answered with 400.
  auto read_form = [&]() -> std::optional<Service::Query> {
    auto body = ex.body_text(FORM_LIMIT);
    if (!body) return std::nullopt;
    auto form = codec::parse_form(*body);
    if (!form) {
      ex.send_error(Error{400, "the form can't be read"});
      return std::nullopt;
    }
    return form;
  };

  if (s.empty() || (s.size() == 1 && s[0].empty())) {
    if (!read_only) return ex.send_error(Error{405, "use GET"});
    return redirect("/drive");
  }
  if (s.size() == 2 && s[0] == "static") {
    if (!read_only) return ex.send_error(Error{405, "use GET"});
    // Only these two names are served, so any other is a 404 and never reaches the throw in asset.
    if (s[1] != "style.css" && s[1] != "drive.js") return ex.send_error(Error{404, "no such address"});
    return ex.send(200, asset(s[1]), content_type_of(s[1]),
                   {{"cache-control", "no-cache"}, {"x-content-type-options", "nosniff"}});
  }
  if (s[0] == "drive") {
    if (!read_only) return ex.send_error(Error{405, "use GET"});
    // The page goes out unfilled and without a sign-in check. The user's data comes from
    // /web/api/drive, which does require a session.
    if (s.size() == 1) return page(200, asset("drive.html"));
    if (s.size() == 2 && s[1] == "popup") return page(200, asset("popup.html"));
    if (s.size() == 3 && s[1] == "download" && s[2] == "korvane-sample.txt") {
      return ex.send(200, asset("korvane-sample.txt"), content_type_of(s[2]),
                     {{"content-disposition", "attachment; filename=\"korvane-sample.txt\""},
                      {"x-content-type-options", "nosniff"}});
    }
    return ex.send_error(Error{404, "no such address"});
  }
  if (s.size() == 3 && s[0] == "web" && s[1] == "api" && s[2] == "drive") {
    if (!read_only) return ex.send_error(Error{405, "use GET"});
    // A data request gets a 401 here, where the document pages would redirect to the log-in page.
    if (!me) return ex.send_error(Error{401, "sign in first"}, {{"cache-control", "no-store"}});
    auto drive = service_.web_drive(me->id);
    if (!drive) return ex.send_error(drive.error());
    return ex.send_json(200, *drive, {{"cache-control", "no-store"}});
  }
  if (s.size() >= 2 && s[0] == "users" && s[1] == "log-in") {
    if (m == "POST") {
      if (foreign_post()) return ex.send_error(Error{403, "that form came from another site"});
      auto form = read_form();
      if (!form) return;
      // Checked again although the log-in page already did so, because the hidden field comes back
      // from the browser and can hold anything. A form without it leads to /drive.
      std::string next = local_path((*form)["next"]);
      auto signed_in = service_.web_sign_in(*form);
      if (!signed_in) {
        // Only the flag and the path go back into the address, never the name or password that was
        // typed.
        return redirect("/users/log-in/?failed=1&next=" + codec::form_encode(next), 303);
      }
      // The cookie lasts 1209600 seconds, which is 14 days.
      return redirect(next, 303,
                      {{"set-cookie", COOKIE + "=" + *signed_in + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=1209600"}});
    }
    if (!read_only) return ex.send_error(Error{405, "use GET or POST"});
    auto next = ex.query.find("next");
    std::string next_path = local_path(next == ex.query.end() ? std::string() : next->second);
    std::string buttons;
    // One form for each user, with the id as the value of its button, so a click posts user and
    // next to the same route as the password form. Ids and names are escaped because they land
    // inside markup.
    for (const auto& user : service_.one_click_users()) {
      buttons += "<form method=\"post\" action=\"/users/log-in/\"><input type=\"hidden\" name=\"next\" value=\"" +
                 escape_html(next_path) + "\"><button class=\"primary\" type=\"submit\" name=\"user\" value=\"" +
                 escape_html(user.id) + "\" id=\"log-in-as-" + escape_html(user.id) + "\">Continue as " +
                 escape_html(user.name) + "</button></form>\n";
    }
    if (buttons.empty()) buttons = "<p>No local user signs in with one click.</p>";
    bool failed = ex.query.count("failed") > 0;
    // fill inserts values as they are, so plain text is escaped here, while ONE_CLICK is markup
    // whose parts were escaped above.
    return page(200, fill(asset("log-in.html"),
                          {{"SIGNED_IN", me ? "Signed in as " + escape_html(me->name) : std::string()},
                           {"PROBLEM", failed ? "That name and password don't match." : ""},
                           {"ONE_CLICK", buttons},
                           {"NEXT", escape_html(next_path)}}));
  }
  if (s.size() == 2 && s[0] == "users" && s[1] == "log-out") {
    if (m != "POST") return ex.send_error(Error{405, "use POST"});
    if (foreign_post()) return ex.send_error(Error{403, "that form came from another site"});
    if (!session.empty()) service_.web_sign_out(session);
    // The name and Path must match the cookie set at log-in or the browser would keep that one.
    // Max-Age=0 makes it drop the cookie at once.
    return redirect("/users/log-in/", 303, {{"set-cookie", COOKIE + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"}});
  }
  if (s.size() == 2 && s[0] == "oauth" && s[1] == "authorize") {
    if (read_only) {
      // There are three outcomes: an error, a location to go to straight away, or neither, which
      // means a person has to decide on the page. A bad request thus fails before anyone is asked
      // to log in.
      auto answer = service_.authorize(ex.query);
      if (!answer) return ex.send_error(answer.error());
      if (*answer) return redirect(**answer);
      if (!me) return to_log_in();
      std::string fields;
      // The request is carried through the page as hidden fields, so the post brings all of it
      // back and nothing is kept in between.
      for (const auto& [name, value] : ex.query) {
        fields += "<input type=\"hidden\" name=\"" + escape_html(name) + "\" value=\"" + escape_html(value) + "\">\n";
      }
      // Must come after the copied fields. parse_form keeps the last value of a repeated name, so
      // a form_token in the query can't take the place of this one.
      fields += "<input type=\"hidden\" name=\"form_token\" value=\"" + form_token(session) + "\">";
      auto device = ex.query.find("device_name");
      return page(200, fill(asset("authorize.html"),
                            {{"USER", "Signed in as " + escape_html(me->name)},
                             {"DEVICE", escape_html(device == ex.query.end() ? "this computer" : device->second)},
                             {"FIELDS", fields}}));
    }
    if (m != "POST") return ex.send_error(Error{405, "use GET or POST"});
    if (foreign_post()) return ex.send_error(Error{403, "that form came from another site"});
    auto form = read_form();
    if (!form) return;
    // A redirect to the log-in page would lose the posted form, so this is a plain 401.
    if (!me) return ex.send_error(Error{401, "sign in first"});
    if (!same_secret((*form)["form_token"], form_token(session))) {
      return ex.send_error(Error{403, "the approval didn't come from this service's page"});
    }
    std::string decision = (*form)["decision"];
    if (decision != "allow" && decision != "cancel") return ex.send_error(Error{400, "choose Allow or Cancel"});
    // Strips the two fields that the page added, so that approve sees the request alone. Cancel
    // goes through approve too, with false, and also ends in a redirect.
    Service::Query request = *form;
    request.erase("form_token");
    request.erase("decision");
    auto location = service_.approve(request, me->id, decision == "allow");
    if (!location) return ex.send_error(location.error());
    return redirect(*location);
  }
  if (s.size() == 2 && (s[0] == "docs" || s[0] == "sheets" || s[0] == "slides")) {
    if (!read_only) return ex.send_error(Error{405, "use GET"});
    if (!me) return to_log_in();
    auto doc = service_.web_document(me->id, s[1]);
    // Whatever error the service gives, the answer is the same 404, so the page doesn't tell a
    // missing document from one the user can't open.
    if (!doc) return page(404, "<!doctype html><title>Not found</title><p id=\"not-found\">No such document.</p>\n");
    return page(200, fill(asset("document.html"), {{"NAME", escape_html((*doc)["name"].get<std::string>())},
                                                   {"ID", escape_html(s[1])},
                                                   {"KIND", escape_html((*doc)["kind"].get<std::string>())}}));
  }
  ex.send_error(Error{404, "no such address"});
}

}  // namespace korvane_workspace
