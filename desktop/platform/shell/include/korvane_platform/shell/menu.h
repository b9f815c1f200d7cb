// Menus as plain values: the application builds one, the backend renders it
// (a menu bar in every window on Linux) and reports activated items by id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/error.h"

namespace korvane_platform::shell {

// A key combination such as "Alt+Shift+CmdOrCtrl+V". CmdOrCtrl and Cmd mean
// Ctrl here; Super is the logo key.
struct Accelerator {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  // The key as written, upper-cased when it is one letter ("V", "F11", "Delete").
  std::string key;

  static tl::expected<Accelerator, Error> parse(std::string_view text);
  // Canonical form: modifiers in the order Ctrl, Alt, Shift, Super, then the key.
  std::string text() const;
  // The form GTK's accelerator parser takes ("<Control><Alt><Shift>v").
  std::string gtk_text() const;
  bool operator==(const Accelerator&) const = default;
};

// Items whose action the backend carries out itself on the focused window.
enum class PredefinedItem {
  Undo,
  Redo,
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  CloseWindow,
  Quit,
  Minimize,
  Maximize,
  Fullscreen,
};

// The label a predefined item shows ("Select All"); empty for a separator.
std::string_view predefined_text(PredefinedItem item);

struct MenuEntry {
  enum class Kind { Item, Predefined, Submenu };

  Kind kind = Kind::Item;
  std::string id;    // Item: reported in menu events
  std::string text;  // Item: label; Submenu: title
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  PredefinedItem predefined = PredefinedItem::Separator;
  std::vector<MenuEntry> items;  // Submenu only

  // An item; the accelerator text must parse.
  static tl::expected<MenuEntry, Error> item(std::string id, std::string text, bool enabled,
                                             std::optional<std::string_view> accelerator = std::nullopt);
  static MenuEntry of(PredefinedItem item);
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> items);

  bool is_submenu() const { return kind == Kind::Submenu; }
  // Inserts into a submenu at a position counted from 0; the end is allowed.
  tl::expected<void, Error> insert(MenuEntry entry, std::size_t position);
};

struct Menu {
  std::vector<MenuEntry> items;  // top level: submenus

  // File (Close Window, Quit), Edit (Undo, Redo, separator, Cut, Copy, Paste,
  // Select All), View (Fullscreen), Window (Minimize, Maximize).
  static Menu default_menu(std::string_view app_name);
};

struct MenuEvent {
  std::string id;
};

}  // namespace korvane_platform::shell
