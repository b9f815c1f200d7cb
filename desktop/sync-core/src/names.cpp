/*
 * Converts item names between the service's form and the form shown on disk, and supplies related
 * helpers for junk files, free names, conflict copies and web links. The path to disk replaces
 * characters, marks awkward names with ZWJ and adds a link extension last; the way back takes off
 * the extension first, then the marks, then the replacements, and composes the result. Both
 * directions need the same kind and windows_names setting to match up. The round trip isn't exact:
 * U+0000 is dropped and a replaced slash stays fullwidth. No state is kept here, and only the
 * search for a free name asks the store.
 */
#include "names.h"

#include <array>
#include <cstdlib>
#include <string>

#include <utf8proc.h>

#include "store.h"

namespace korvane_sync_core::names {

namespace {

// U+200D ZERO WIDTH JOINER: marks a name that would otherwise be forbidden
// or ambiguous on the Mac; never part of a service name.
constexpr std::string_view ZWJ = "\xE2\x80\x8D";
// U+FF0F FULLWIDTH SOLIDUS stands for "/" on the Mac and is never mapped back.
constexpr std::string_view FULLWIDTH_SOLIDUS = "\xEF\xBC\x8F";

struct Reserved {
    char ascii;
    std::string_view fullwidth;
};

// Characters Windows forbids in names, with the forms they take here.
constexpr std::array<Reserved, 8> RESERVED = {{
    {'<', "\xEF\xBC\x9C"},
    {'>', "\xEF\xBC\x9E"},
    {':', "\xEF\xBC\x9A"},
    {'"', "\xEF\xBC\x82"},
    {'|', "\xEF\xBD\x9C"},
    {'?', "\xEF\xBC\x9F"},
    {'*', "\xEF\xBC\x8A"},
    {'\\', "\xEF\xBC\xBC"},
}};

// Upper case only, because is_device_stem raises its input to upper case before comparing.
constexpr std::array<std::string_view, 22> DEVICE_STEMS = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Numbering starts at 2 because the unnumbered name counts as the first. The upper bound limits
// one search to 9999 numbered candidates.
constexpr int FREE_NAME_FIRST = 2;
constexpr int FREE_NAME_LAST = 10000;

// Online documents live on the Mac as link files with these extensions.
std::string_view link_extension(model::Kind kind) {
    switch (kind) {
    case model::Kind::Doc:
        return "korvanedoc";
    case model::Kind::Sheet:
        return "korvanesheet";
    case model::Kind::Slides:
        return "korvaneslides";
    case model::Kind::Folder:
    case model::Kind::File:
        break;
    }
    // An empty view means the kind has no link file; to_local and to_remote both test for it
    // before touching the extension.
    return {};
}

std::string_view web_section(model::Kind kind) {
    switch (kind) {
    case model::Kind::Sheet:
        return "sheets";
    case model::Kind::Slides:
        return "slides";
    case model::Kind::Folder:
    case model::Kind::File:
    case model::Kind::Doc:
        break;
    }
    return "docs";
}

const Reserved* reserved_ascii(char c) {
    for (const Reserved& r : RESERVED) {
        if (r.ascii == c) {
            return &r;
        }
    }
    return nullptr;
}

// Only a-z changes, whatever the locale, so the bytes of longer UTF-8 sequences pass through
// intact.
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The whole stem has to match, ignoring ASCII case: "con" is a device, "console" isn't.
bool is_device_stem(std::string_view stem) {
    std::string upper(stem);
    for (char& c : upper) {
        c = ascii_upper(c);
    }
    for (std::string_view device : DEVICE_STEMS) {
        if (upper == device) {
            return true;
        }
    }
    return false;
}

// Copies the stretches between matches into a new string in one pass, so the cost stays linear.
// `what` must not be empty: an empty match would leave `from` where it is and the loop would never
// end.
void erase_all(std::string& text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(what, from);
        if (at == std::string::npos) {
            out.append(text, from, std::string::npos);
            break;
        }
        out.append(text, from, at - from);
        from = at + what.size();
    }
    text = std::move(out);
}

// Unicode Normalization Form C. The length is passed explicitly because a
// name may hold U+0000. A name that is not valid UTF-8 can't be normalized:
// it is returned as it is, the other rules having already applied.
std::string compose(std::string text) {
    if (text.empty()) {
        return text;
    }
    utf8proc_uint8_t* out = nullptr;
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE);
    utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                           static_cast<utf8proc_ssize_t>(text.size()), &out, options);
    if (length < 0) {
        return text;
    }
    std::string composed(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    // utf8proc_map allocates the buffer with malloc, so it has to be released with free once its
    // bytes are copied.
    std::free(out);
    return composed;
}

// Every character of interest below is ASCII, and in UTF-8 an ASCII byte is
// never part of a longer sequence, so working on bytes is exact for valid
// text and leaves the bytes of invalid text alone.
std::string local_characters(std::string_view name, bool windows_names) {
    std::string out;
    out.reserve(name.size() + ZWJ.size());
    for (char c : name) {
        // A name made only of U+0000 comes out empty here; to_local then turns it into a lone ZWJ.
        if (c == '\0') {
            continue;
        }
        // Replaced whatever windows_names says, since "/" separates path components on the Mac
        // too.
        if (c == '/') {
            out.append(FULLWIDTH_SOLIDUS);
            continue;
        }
        if (windows_names) {
            if (const Reserved* r = reserved_ascii(c)) {
                out.append(r->fullwidth);
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string to_local(std::string_view name, model::Kind kind, bool windows_names) {
    std::string out = local_characters(name, windows_names);
    // These three can't serve as file names: one is empty and the others mean the current and
    // parent directory. From here on `out` is never empty, which the call to back() below relies
    // on.
    if (out.empty() || out == "." || out == "..") {
        out.append(ZWJ);
    }
    if (windows_names) {
        // The stem ends at the first dot, not the last, because Windows reserves "con.tar.gz" as
        // well as "con". That name gets its mark before the first dot, between "con" and
        // ".tar.gz".
        std::size_t dot = out.find('.');
        std::size_t stem_end = dot == std::string::npos ? out.size() : dot;
        if (is_device_stem(std::string_view(out).substr(0, stem_end))) {
            out.insert(stem_end, ZWJ);
        }
        // Windows drops a trailing dot or space, so the mark is put after it to keep it from being
        // last.
        if (out.back() == '.' || out.back() == ' ') {
            out.append(ZWJ);
        }
    }
    std::string_view extension = link_extension(kind);
    // Added after the marks, so to_remote can strip it before it looks at the rest.
    if (!extension.empty()) {
        out.push_back('.');
        out.append(extension);
    }
    return out;
}

std::string to_remote(std::string_view name, model::Kind kind, bool windows_names) {
    std::string_view extension = link_extension(kind);
    // The size test keeps the index of the dot in range: a document named just "korvanedoc" has no
    // dot before the extension and keeps its name.
    if (!extension.empty() && name.size() > extension.size() && name.ends_with(extension) &&
        name[name.size() - extension.size() - 1] == '.') {
        name.remove_suffix(extension.size() + 1);
    }
    std::string out(name);
    // Marks go before composing, since a joiner between a letter and its combining accent would
    // keep the two apart.
    erase_all(out, ZWJ);
    if (windows_names) {
        for (const Reserved& r : RESERVED) {
            std::size_t at = 0;
            while ((at = out.find(r.fullwidth, at)) != std::string::npos) {
                out.replace(at, r.fullwidth.size(), 1, r.ascii);
                // Steps past the single ASCII byte that has just replaced the longer sequence.
                at += 1;
            }
        }
    }
    // A name on disk may be decomposed: "e" followed by U+0301 becomes the single U+00E9, so both
    // spellings give the same service name.
    return compose(std::move(out));
}

bool is_junk(std::string_view name) {
    static constexpr std::array<std::string_view, 5> EXACT = {".DS_Store", "Thumbs.db", ".localized", ".directory",
                                                               "desktop.ini"};
    for (std::string_view exact : EXACT) {
        if (name == exact) {
            return true;
        }
    }
    if (name.starts_with("._") || name.starts_with("~$")) {
        return true;
    }
    if (name.starts_with(".~lock.") && name.ends_with("#")) {
        return true;
    }
    if (name.ends_with("~")) {
        return true;
    }
    for (std::string_view prefix : {".goutputstream-", ".fuse_hidden", ".nfs", ".Trash-"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    // The checks above compare case exactly; those below ignore ASCII case, so "Movie.PART" is
    // junk too.
    std::string lower(name);
    for (char& c : lower) {
        c = ascii_lower(c);
    }
    std::string_view lowered(lower);
    std::size_t dot = lowered.rfind('.');
    // Without a dot the whole name is the tail, so a file called just "part" counts as junk.
    std::string_view tail = dot == std::string_view::npos ? lowered : lowered.substr(dot + 1);
    if (tail == "crdownload" || tail == "part") {
        return true;
    }
    // "tmp" alone isn't enough: "notes.tmp" is sent, while "~notes.tmp" and "lu12.tmp" are not.
    return tail == "tmp" && (lowered.starts_with("~") || lowered.starts_with("lu") || lowered.starts_with("ppt"));
}

// Only asks the store and reserves nothing, so the answer holds until something else takes the
// name. If "Plan.pdf" and "Plan 2.pdf" are taken, the result is "Plan 3.pdf".
std::string free_name(std::string_view name, store::Store& store, const model::ItemId& parent) {
    // A check the store can't answer counts as taken: better a numbered name
    // than a clash.
    auto taken = [&](std::string_view candidate) {
        Result<bool> answer = store.name_taken(parent, candidate);
        return !answer || *answer;
    };
    if (!taken(name)) {
        return std::string(name);
    }
    auto [stem, extension] = split_extension(name);
    std::string candidate;
    for (int n = FREE_NAME_FIRST; n <= FREE_NAME_LAST; ++n) {
        candidate.assign(stem);
        candidate.push_back(' ');
        candidate.append(std::to_string(n));
        candidate.append(extension);
        if (!taken(candidate)) {
            return candidate;
        }
    }
    // Reached when every candidate was taken or couldn't be checked; the name then comes back
    // unnumbered.
    return std::string(name);
}

bool valid_utf8(std::string_view text) {
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(at, left, &code);
        // A negative result is a decoding error; stopping at zero as well guarantees that the loop
        // ends.
        if (used <= 0) return false;
        at += used;
        left -= used;
    }
    return true;
}

// "Plan.pdf" with device "Mini" and label "noon" gives "Plan (Mini, noon).pdf"; the extension
// stays last so the file keeps its type. The store isn't asked whether the result is taken.
std::string conflict_copy(std::string_view name, std::string_view device, std::string_view when) {
    auto [stem, extension] = split_extension(name);
    std::string out = std::move(stem);
    out.append(" (");
    out.append(device);
    out.append(", ");
    out.append(when);
    out.push_back(')');
    out.append(extension);
    return out;
}

// Splits at the last dot, and joining the two parts gives the name back. "a.tar.gz" gives "a.tar"
// and ".gz"; ".profile" has its only dot in front and so has no extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {std::string(name), std::string()};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string link_url(std::string_view workspace, model::Kind kind, std::string_view id) {
    // All trailing slashes go, so exactly one separates the workspace from the section. The id is
    // appended as it stands, without escaping.
    while (workspace.ends_with('/')) {
        workspace.remove_suffix(1);
    }
    std::string out(workspace);
    out.push_back('/');
    out.append(web_section(kind));
    out.push_back('/');
    out.append(id);
    return out;
}

}  // namespace korvane_sync_core::names
