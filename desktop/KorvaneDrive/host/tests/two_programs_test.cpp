// korvane-desktop and korvane-drive as two processes, meeting only through
// the keychain item, the domain registry and the signal socket: the desktop's
// Drive connection (in this process) connects the demo Drive against the
// local workspace service, the korvane-drive program (a child process with
// the same home, data, runtime folders and keychain) serves it, and
// forgetting the connection stops that.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/keychain/keychain.h>

#include "drive.h"
#include "user_folders.h"
#include "files.h"
#include "url.h"
#include "workspace.h"
#include "program.h"
#include "secrets.h"

namespace {

namespace fs = std::filesystem;
namespace fileprovider = korvane_platform::fileprovider;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;
namespace drive = korvane_desktop_lib::drive;
using namespace std::chrono_literals;

using korvane_drive_host_test::eventually;
using korvane_drive_host_test::read;
using korvane_drive_host_test::tree;

// Where the service sends the browser after its sign-in page: the Location
// of the answer to GET `url`.
std::string sign_in_redirect(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string location;
    auto on_header = +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
        std::string line(data, size * count);
        if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
            std::string value = line.substr(9);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            *static_cast<std::string*>(out) = value;
        }
        return size * count;
    };
    auto on_body = +[](char*, std::size_t size, std::size_t count, void*) -> std::size_t { return size * count; };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    long status = 0;
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 302);
    return location;
}

using korvane_drive_test::UserFolders;
using korvane_drive_host_test::Program;

// The working-set signal as korvane-desktop sends it; the host's answer.
std::optional<korvane_platform::foundation::Error> signal_working_set(const fileprovider::Manager& manager) {
    std::optional<korvane_platform::foundation::Error> answer;
    manager.signal_enumerator(std::string(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER),
                              [&](auto error) { answer = std::move(error); });
    fileprovider::Manager::wait_for_pending_requests();
    return answer;
}

TEST(TwoPrograms, TheDesktopConnectsTheDriveServesAndForgettingStopsIt) {
    UserFolders folders("korvane-two-");
    kw::Workspace ws;
    const kw::SeededUser dana = kw::seed_demo(ws);  // the sign-in approves as Dana
    const kw::SeededUser sam = ws.add_user("Sam");
    const std::string origin = "http://localhost:" + std::to_string(ws.port());
    const fileprovider::Domain domain{"localhost:" + std::to_string(ws.port()), "Korvane \u2013 localhost"};
    const fs::path folder = folders.root() / "home" / "Korvane Drive" / domain.identifier;
    const fs::path config = folders.root() / "config" / "korvane.desktop";

    fs::create_directories(config);

    // korvane-drive runs first, with nothing to serve yet.
    Program program;
    ASSERT_TRUE(program.wait_for("serving the connected Drives in")) << program.seen();
    EXPECT_FALSE(fs::exists(folder));

    // The desktop's sign-in: the service approves, the answer finishes it.
    const std::string answer = sign_in_redirect(drive::begin(origin));
    const auto url = korvane_desktop_lib::parse_url(answer);
    ASSERT_TRUE(url) << answer;
    auto connected = drive::finish(*url, config);
    ASSERT_TRUE(connected) << connected.error();
    fileprovider::Manager::wait_for_pending_requests();
    const auto token = keychain::system().copy_matching(
        keychain::Query{"korvane.desktop.drive", origin, "KQ7RZ4M2XV.korvane.desktop", true});
    ASSERT_TRUE(token);

    // The program picks the new domain up and writes the demo Drive.
    ASSERT_TRUE(program.wait_for("serving " + domain.identifier + " in " + folder.string())) << program.seen();
    ASSERT_TRUE(program.wait_for(domain.identifier + ": enumerated the Drive")) << program.seen();
    // The refresh token as korvane-drive's sign-in rotated it.
    korvane_drive_host_test::Secrets secrets;
    const auto rotated = keychain::system().copy_matching(
        keychain::Query{"korvane.desktop.drive", origin, "KQ7RZ4M2XV.korvane.desktop", true});
    ASSERT_TRUE(rotated);
    secrets.add(std::string(rotated->begin(), rotated->end()));
    auto got = tree(folder);
    std::map<std::string, std::string> docs;
    for (auto it = got.begin(); it != got.end();) {
        if (it->first.ends_with(".korvanedoc") || it->first.ends_with(".korvanesheet") ||
            it->first.ends_with(".korvaneslides")) {
            docs.insert(*it);
            it = got.erase(it);
        } else {
            ++it;
        }
    }
    const std::map<std::string, std::string> demo{
        {"My drive", "<dir>"},
        {"My drive/Welcome.txt", "Welcome to your Drive.\nEverything here is on the local workspace service.\n"},
        {"My drive/Projects", "<dir>"},
        {"My drive/Projects/Plan.md", "# Plan\n\n- sync\n- ship\n"},
        {"My drive/Photos", "<dir>"},
        {"My drive/Photos/pixel.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(56, '\0')},
        {"Company drive", "<dir>"},
        {"Company drive/Company handbook", "<dir>"},
        {"Company drive/Company handbook/Holidays.txt", "New Year's Day\n"},
        {"Shared with me", "<dir>"},
        {"Shared with me/Sam's drafts", "<dir>"},
        {"Shared with me/Sam's drafts/Draft.txt", "A draft Sam shared with Dana.\n"},
    };
    EXPECT_EQ(got, demo);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_NE(docs["My drive/Projects/Meeting notes.korvanedoc"].find("\"kind\":\"doc\""), std::string::npos);
    EXPECT_NE(docs["My drive/Projects/Budget.korvanesheet"].find("\"kind\":\"sheet\""), std::string::npos);
    EXPECT_NE(docs["My drive/Pitch.korvaneslides"].find("\"kind\":\"slides\""), std::string::npos);

    // While connected, the desktop's working-set signal brings a colleague's new file.
    const auto manager = fileprovider::Manager::for_domain(domain);
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(ws.add_file(sam.id, kw::Place::company_drive(), "Before.txt", "before").has_value());
    EXPECT_EQ(signal_working_set(*manager), std::nullopt);
    ASSERT_TRUE(eventually([&] { return read(folder / "Company drive" / "Before.txt") == "before"; }))
        << program.seen();

    // Forgetting the connection: the item, the domain and the entry go, and
    // the program stops serving the domain; its folder stays as it was.
    ASSERT_TRUE(drive::forget(config, origin).has_value());
    fileprovider::Manager::wait_for_pending_requests();
    ASSERT_TRUE(program.wait_for("stopped serving " + domain.identifier)) << program.seen();
    EXPECT_EQ(fileprovider::Manager::for_domain(domain), nullptr);
    const auto kept = tree(folder);
    EXPECT_EQ(kept.at("Company drive/Before.txt"), "before");
    EXPECT_EQ(kept.at("My drive/Welcome.txt"), demo.at("My drive/Welcome.txt"));

    // A later change at the service no longer arrives: the program refuses
    // the signal for the domain, and the folder does not change.
    ASSERT_TRUE(ws.add_file(sam.id, kw::Place::company_drive(), "After.txt", "after").has_value());
    EXPECT_NE(signal_working_set(*manager), std::nullopt);
    EXPECT_EQ(tree(folder), kept);
    EXPECT_FALSE(fs::exists(folder / "Company drive" / "After.txt"));

    // No credential was ever printed: refresh tokens, access tokens, sessions.
    program.kill();
    secrets.add(std::string(token->begin(), token->end()));
    secrets.add(dana.refresh_token);
    secrets.add_log(ws.request_log());
    EXPECT_GT(secrets.fingerprints(), 0u);
    EXPECT_EQ(secrets.found_in(program.seen()), "");
}

}  // namespace
