// korvane-workspace: serves the local workspace on 127.0.0.1 until SIGINT or
// SIGTERM. See --help.
#include "workspace.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

// The raw literal ends at the first closing parenthesis followed directly by a double quote, so
// that pair can't appear in the text. The defaults quoted here are written by hand: main sets only
// approve_sign_in itself and leaves the others to the Options struct, so a default changed there
// has to be changed here too.
const char* const HELP = R"(usage: korvane-workspace [options]

Serves the local workspace service on 127.0.0.1: the files API, the change
feed and its socket, resumable uploads, the sign-in endpoints and a small
web app (/drive, /users/log-in/, /oauth/authorize, /docs/<id>).

  --port N              listen on port N (default 0: any free port; the
                        address is printed on the first line)
  --data DIR            keep everything in DIR (an SQLite store and the
                        contents) and read it back on the next start;
                        without it a temporary folder is used and removed
  --seed demo           seed a demo Drive when the store is empty: the user
                        "Dana Demo" (one-click log-in on the web pages), a
                        colleague, folders, files and documents
  --approve-sign-in     let /oauth/authorize approve at once as the sign-in
                        user instead of asking on the approval page
  --max-connections N   answer 503 beyond N open connections (default 4096)
  --header-timeout S    seconds for a request's header to arrive (default 10)
  --idle-timeout S      seconds a kept-alive connection may idle (default 60)
  --max-upload BYTES    the largest upload taken (default 64 GiB)
  --upload-life S       seconds before an abandoned upload is dropped
                        (default 86400)
  --help                show this and stop
  --help-admin          list the admin channel's calls and stop

Environment:
  KORVANE_WORKSPACE_ADMIN_KEY  opens the admin channel (/__admin/...) for
                        callers that send this key as their bearer
                        (see --help-admin)
)";

// Mirrors by hand the calls, members and defaults that Server::admin answers; a branch changed
// there needs its line changed here. In the examples the doubled backslash before n is printed as
// it stands: the shell's double quotes turn it into one backslash, and JSON then reads the pair as
// a line break.
const char* const HELP_ADMIN = R"(The admin channel of korvane-workspace

Start the service with KORVANE_WORKSPACE_ADMIN_KEY set to a key of your
choosing (scripts/run passes it on) and send that key as the bearer of each
call; without the key every call answers 401. Bodies are JSON objects; a
member left out takes its default. Errors answer {"message": "..."}.

  KEY=$(openssl rand -hex 16)
  KORVANE_WORKSPACE_ADMIN_KEY=$KEY scripts/run
  curl -s -H "authorization: Bearer $KEY" http://localhost:8617/__admin/users

USER is a user id (from GET /__admin/users), NODE a node id.

method  path and body                                  answer
------  ---------------------------------------------  --------------------------
GET     /__admin/users                                 {"users": [{"id", "name"}]}
POST    /__admin/users                                 {"id", "session",
          {"name", "password"?, "one_click"?: bool}     "refresh_token"}
POST    /__admin/sessions {"user_id"}                  {"session"}: a files session
POST    /__admin/refresh-tokens {"user_id"}            {"refresh_token"}
POST    /__admin/sign-in                               204; /oauth/authorize then
          {"approve"?: bool, "deny"?: bool,             approves at once (as the
           "user_id"?}                                  sign-in user), denies, or
                                                        asks on its page (both false)
GET     /__admin/nodes?as=USER&path=PATH               the node, as the files API
          PATH as in the user's folder: "My drive",     shows it (404: none there)
          "Company drive" or "Shared with me", then
          names, split by / (a document's name has
          no .korvanedoc ending)
GET     /__admin/nodes/NODE?as=USER                    the node
GET     /__admin/content/NODE[?version=VERSION]        the file's bytes
POST    /__admin/nodes                                 {"id"}
          {"as": USER, "kind": "folder", "file", "doc",
           "sheet" or "slides", "name",
           "parent_id"? (none: the top of the user's
           drive, or of the company drive with
           "company": true),
           files: "content" or "content_base64"}
POST    /__admin/act, as a user ("as": USER):
          {"as", "op": "save", "node_id",              {"version"}
           "content" or "content_base64",
           "expect"?: the version it replaces (409
           when the file changed since)}
          {"as", "op": "rename", "node_id", "name"}    204
          {"as", "op": "move", "node_id", "parent_id"   204
           or "company": true or neither (the top of
           the user's drive)}
          {"as", "op": "trash", "node_id"}             204
POST    /__admin/shares                                204
          {"node_id", "user_id", "access": "viewer",
           "editor" or "owner"}
POST    /__admin/company-access {"user_id", "access"}  204
POST    /__admin/expire {"what": "sessions",           204
          "access_tokens" or "anchors", "user_id"}
POST    /__admin/feed {"user_id", "resync"?: true,     204; the feed asks the user
          "look_again"?: NODE, "repeat"?: {node},       to start over or to look at
          "page_limit"?: N}                             NODE again; the user's next
                                                        page also holds the node
                                                        object first (an old entry,
                                                        as GET /__admin/nodes showed
                                                        it); pages hold at most N
                                                        entries (0: as asked)
POST    /__admin/faults                                204; the next "times"
          {"method"?, "path"? (part of the path),       matching requests get the
           "times"?: 1, "status"?, "message"?,          status and message, are
           "delay_ms"?, "drop"?: bool,                  delayed, dropped (after
           "drop_after_bytes"?, "headers"?:             that many body bytes) or
           {"name": "value" or null}}                   get headers set or removed
DELETE  /__admin/faults                                204; all faults cleared
GET     /__admin/log                                   {"entries": [{"method",
                                                        "target", "headers",
                                                        "body_size", "status"}]}
                                                        (secrets as fingerprints)
DELETE  /__admin/log                                   204; the log cleared

As the colleague "Sam Colleague" of the demo Drive (KEY and the origin as
above; jq picks fields out of the answers):

  admin() { curl -s -H "authorization: Bearer $KEY" "$@"; }
  origin=http://localhost:8617
  sam=$(admin $origin/__admin/users | jq -r '.users[] | select(.name == "Sam Colleague") | .id')
  draft=$(admin -G $origin/__admin/nodes --data-urlencode as=$sam \
    --data-urlencode "path=My drive/Sam's drafts/Draft.txt" | jq -r .id)
  admin $origin/__admin/act -d "{\"as\":\"$sam\",\"op\":\"save\",\"node_id\":\"$draft\",\"content\":\"Sam's edit\\n\"}"
  admin $origin/__admin/act -d "{\"as\":\"$sam\",\"op\":\"rename\",\"node_id\":\"$draft\",\"name\":\"Draft 2.txt\"}"
  folder=$(admin -G $origin/__admin/nodes --data-urlencode as=$sam \
    --data-urlencode "path=My drive/Sam's drafts" | jq -r .id)
  admin $origin/__admin/nodes -d "{\"as\":\"$sam\",\"kind\":\"file\",\"parent_id\":\"$folder\",\"name\":\"New.txt\",\"content\":\"new\\n\"}"
  admin $origin/__admin/act -d "{\"as\":\"$sam\",\"op\":\"trash\",\"node_id\":\"$draft\"}"
)";

// Status 2 tells a bad command line from a start that failed, which ends with 1. main returns it
// straight from its option loop, before a folder, thread or socket exists.
int usage() {
  std::cerr << "usage: korvane-workspace [--port N] [--data DIR] [--seed demo] [--approve-sign-in] ... (see --help)\n";
  return 2;
}

// Reads an unsigned decimal from 0 to `high` and gives none for anything else, so callers need one
// check for bad text and bad range. With high 65535, "8617" gives 8617, while "65536", "-1" and
// "80x" give none.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t high) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text is refused
  // unread. Twenty digits can still be too many in value; stoull then throws and the catch below
  // answers none.
  if (text.empty() || text.size() > 20) return std::nullopt;
  // The digit test can't be left to stoull: it skips leading spaces, takes a sign (turning "-1"
  // into a huge number) and stops quietly at the first odd character.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  try {
    auto value = std::stoull(text);
    if (value > high) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Reads the options, prepares the process limits and signals, then builds the workspace and sleeps
// until a signal. The preparation has to come first, because the server measures the descriptor
// limit when it is built and new threads copy the signal mask of their creator.
int main(int argc, char** argv) {
  korvane_workspace::Options options;
  options.approve_sign_in = false;  // a person approves on the page
  std::string seed;
  // Flags are handled at the top of the loop and go on; whatever passes them takes the next
  // argument as its value. A repeated option overwrites the earlier one, and --help answers at
  // once without looking at the arguments after it.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << HELP;
      return 0;
    }
    if (arg == "--help-admin") {
      std::cout << HELP_ADMIN;
      return 0;
    }
    if (arg == "--approve-sign-in") {
      options.approve_sign_in = true;
      continue;
    }
    // Reached by options that need a value and by unknown ones alike; either as the last argument
    // is a usage error.
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      // 65535 is the highest port, so the cast to 16 bits below can't cut the number. 0 passes and
      // lets the system choose.
      auto port = number(value, 65535);
      if (!port) return usage();
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--seed") {
      if (value != "demo") return usage();
      seed = value;
    } else if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--max-connections") {
      // One million is only the bound of the option. The server lowers the figure again to what
      // the descriptor limit leaves room for.
      auto n = number(value, 1000000);
      if (!n || *n == 0) return usage();
      options.max_connections = *n;
    } else if (arg == "--header-timeout" || arg == "--idle-timeout") {
      auto n = number(value, 86400);
      // Zero is refused because such a time-out would run out before a request could arrive.
      if (!n || *n == 0) return usage();
      (arg == "--header-timeout" ? options.header_timeout : options.idle_timeout) = std::chrono::seconds(*n);
    } else if (arg == "--max-upload") {
      // With the full 64-bit range as bound, only the parsing itself can refuse a number here.
      auto n = number(value, UINT64_MAX);
      if (!n) return usage();
      options.max_upload_length = *n;
    } else if (arg == "--upload-life") {
      // The bound is ten years of 365 days, 315360000 seconds. The ULL makes the product 64 bits
      // wide from its first factor.
      auto n = number(value, 10ULL * 365 * 86400);
      if (!n || *n == 0) return usage();
      options.upload_life = std::chrono::seconds(*n);
    } else {
      return usage();
    }
  }
  // A variable that is unset or set to nothing leaves admin_key as it was. The server refuses
  // admin calls while that key is empty.
  if (const char* key = std::getenv("KORVANE_WORKSPACE_ADMIN_KEY"); key && *key) options.admin_key = key;

  // Connections are capped below the descriptor limit: take what the system allows.
  rlimit limit{};
  // Raises the soft limit to the hard one, which needs no privilege. The result of setrlimit isn't
  // checked: on failure the old limit stands, and descriptor_room() in the server reads whichever
  // is in force.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the workspace starts its threads, since a thread inherits its creator's mask. A
  // thread left with SIGINT unblocked could receive it, and the default action would end the
  // process without running the destructors.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a socket or pipe whose reader has gone raises SIGPIPE, which by default ends the
  // process. Ignored, the write fails with an error instead, and that concerns one connection
  // only.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    // Creates parent folders as well and accepts a folder that is already there. A failure throws
    // and ends in the catch below with status 1.
    if (!options.data_dir.empty()) std::filesystem::create_directories(options.data_dir);
    korvane_workspace::Workspace workspace(options);
    // Printed before any seeding message, as the help promises the address on the first line. With
    // port 0 this is how a caller learns the port, and endl flushes it at once even into a pipe.
    std::cout << workspace.origin() << std::endl;
    if (seed == "demo") {
      // A second start with the same --data and --seed demo finds users and leaves the store
      // alone, so the demo isn't added twice.
      if (workspace.has_users()) {
        std::cout << "the store already holds its users; nothing seeded" << std::endl;
      } else {
        auto user = korvane_workspace::seed_demo(workspace);
        std::cout << "demo user: " << user.id << std::endl;
      }
    }
    int received = 0;
    // Parks the main thread until one of the two blocked signals is pending; which one it was
    // makes no difference. Leaving the try block then destroys the workspace before main returns
    // 0.
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "korvane-workspace: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
