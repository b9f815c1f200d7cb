/*
 * Reads accelerator texts into modifier flags and a key, writes them back in plain or GTK
 * notation, and builds menu trees. Entries hold their children by value, so a menu is put together
 * by moving finished entries into submenus. An item's accelerator is parsed when the item is made,
 * so a bad one fails there as an error value and never reaches a menu.
 */
#include "korvane_platform/shell/menu.h"

#include <cctype>

namespace korvane_platform::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative value other than EOF, which a plain
  // char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error bad_accelerator(std::string_view text, std::string_view why) {
  return Error(Error::Kind::InvalidArgument,
               "accelerator \"" + std::string(text) + "\" " + std::string(why));
}

}  // namespace

// Cuts the text at each "+". Modifiers may come in any order and letter case, and exactly one key
// must end the text. "Ctrl++" gives "Ctrl", then the rest "+", which is taken as the key. "Ctrl+"
// fails for ending with "+", "+A" for an empty part, and "Ctrl" for having no key.
tl::expected<Accelerator, Error> Accelerator::parse(std::string_view text) {
  Accelerator a;
  std::string_view rest = text;
  bool have_key = false;
  while (true) {
    auto plus = rest.find('+');
    // A trailing "+" is the plus key itself ("Ctrl++").
    if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
    std::string_view part = rest.substr(0, plus);
    if (part.empty()) return tl::unexpected(bad_accelerator(text, "has an empty part"));
    // Tested before the part is read, so a modifier after the key is refused as well: "A+Shift"
    // fails just as "A+B" does.
    if (have_key) return tl::unexpected(bad_accelerator(text, "has something after its key"));
    std::string p = lower(part);
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "cmd" || p == "command" || p == "ctrl" ||
        p == "control") {
      // Command and Control names share one flag, so text() writes "Cmd+C" back as "Ctrl+C".
      a.ctrl = true;
    } else if (p == "alt" || p == "option") {
      a.alt = true;
    } else if (p == "shift") {
      a.shift = true;
    } else if (p == "super" || p == "meta") {
      a.super = true;
    } else {
      for (char c : part)
        if (std::isspace(static_cast<unsigned char>(c)))
          return tl::unexpected(bad_accelerator(text, "has a space in its key"));
      // A single character is put in upper case, so "ctrl+t" and "Ctrl+T" give the same key.
      // Longer names such as "F5" stay as typed.
      a.key = part.size() == 1 ? std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))))
                               : std::string(part);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
    if (rest.empty()) return tl::unexpected(bad_accelerator(text, "ends with \"+\""));
  }
  if (!have_key) return tl::unexpected(bad_accelerator(text, "has no key"));
  return a;
}

// The modifiers come out in a fixed order whatever the input had: "shift+ctrl+t" becomes
// "Ctrl+Shift+T".
std::string Accelerator::text() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + key;
}

// GTK's notation for the same keys: "Ctrl+Shift+T" becomes "<Control><Shift>t" and "Ctrl++"
// becomes "<Control>plus". A letter goes back to lower case because Shift has its own tag. Other
// keys pass through unchanged, so their names must already be ones GTK knows.
std::string Accelerator::gtk_text() const {
  std::string out;
  if (ctrl) out += "<Control>";
  if (alt) out += "<Alt>";
  if (shift) out += "<Shift>";
  if (super) out += "<Super>";
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0])))
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  else if (key == "+")
    out += "plus";
  else
    out += key;
  return out;
}

std::string_view predefined_text(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Separator: return "";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::Fullscreen: return "Toggle Full Screen";
  }
  return "";
}

tl::expected<MenuEntry, Error> MenuEntry::item(std::string id, std::string text, bool enabled,
                                               std::optional<std::string_view> accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  if (accelerator) {
    auto a = Accelerator::parse(*accelerator);
    if (!a) return tl::unexpected(a.error());
    e.accelerator = std::move(*a);
  }
  return e;
}

// Sets no id; code that handles such an entry has to go by `predefined`.
MenuEntry MenuEntry::of(PredefinedItem item) {
  MenuEntry e;
  e.kind = Kind::Predefined;
  e.predefined = item;
  e.text = std::string(predefined_text(item));
  return e;
}

MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> items) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.text = std::move(title);
  e.items = std::move(items);
  return e;
}

tl::expected<void, Error> MenuEntry::insert(MenuEntry entry, std::size_t position) {
  if (kind != Kind::Submenu)
    return tl::unexpected(Error(Error::Kind::InvalidArgument, "only a submenu takes items"));
  // A position equal to the size is allowed and appends: a submenu with three items takes 0 to 3.
  if (position > items.size())
    return tl::unexpected(Error(Error::Kind::InvalidArgument, "position " + std::to_string(position) +
                                                                  " lies past the end of \"" + text + "\""));
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return {};
}

Menu Menu::default_menu(std::string_view) {
  using P = PredefinedItem;
  Menu m;
  m.items.push_back(MenuEntry::submenu("File", {MenuEntry::of(P::CloseWindow), MenuEntry::of(P::Separator),
                                                MenuEntry::of(P::Quit)}));
  m.items.push_back(MenuEntry::submenu(
      "Edit", {MenuEntry::of(P::Undo), MenuEntry::of(P::Redo), MenuEntry::of(P::Separator), MenuEntry::of(P::Cut),
               MenuEntry::of(P::Copy), MenuEntry::of(P::Paste), MenuEntry::of(P::SelectAll)}));
  m.items.push_back(MenuEntry::submenu("View", {MenuEntry::of(P::Fullscreen)}));
  m.items.push_back(MenuEntry::submenu("Window", {MenuEntry::of(P::Minimize), MenuEntry::of(P::Maximize)}));
  return m;
}

}  // namespace korvane_platform::shell
