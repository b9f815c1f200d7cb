// Page-side scripts and the message forms between pages and the shell.
//
// A page calls window.__KORVANE__.core.invoke(cmd, args). The page API turns
// that into a "korvane:call" DOM event on the document whose detail is the
// JSON text {"id": n, "cmd": cmd, "args": args}. The relay script (relay_script),
// which the backend injects into the top frame only in an isolated script
// world, passes that text to the native message handler MESSAGE_HANDLER. The
// page cannot reach the handler itself, and frames get no relay. Answers and
// events come back as scripts run in the page's world (reply_script,
// event_script).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane_platform::shell {

inline constexpr std::string_view PAGE_GLOBAL = "__KORVANE__";
inline constexpr std::string_view CALL_EVENT = "korvane:call";
inline constexpr std::string_view MESSAGE_HANDLER = "korvane";
// Pressing the mouse on an element with this attribute moves the window.
inline constexpr std::string_view DRAG_REGION_ATTRIBUTE = "data-korvane-drag-region";
// The isolated script world the relay and the message handler live in.
inline constexpr std::string_view RELAY_WORLD = "korvane-relay";

// The shell's page API and the plugins' page APIs, in this order: shell,
// login item, deep links, notifications, opener, updater, window state.
const std::vector<std::string_view>& page_api_scripts();

// The relay for the isolated world (see above).
std::string_view relay_script();

// Settles the page's pending call `id` with a result (ok) or an error text.
std::string reply_script(std::uint64_t id, bool ok, const nlohmann::json& value);
// Hands an event to the page's listeners of `name`.
std::string event_script(std::string_view name, const nlohmann::json& payload);

}  // namespace korvane_platform::shell
