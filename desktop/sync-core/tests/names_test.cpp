/*
 * Checks how service names become local file names and back, which local files count as junk, and
 * how free names, conflict copies and link addresses are formed. The conversion tests are tables
 * of exact bytes, compared through visible(). The free-name tests fill an in-memory store with
 * put_names() and then ask for a name under one parent. The last ones hook into SQLite on the
 * store's own connection, to make a chosen statement fail or to see which index a lookup uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names.h"
#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;
using namespace std::string_literals;

// Written as separate literals so a following letter can't join the escape.
#define ZWJ "\xE2\x80\x8D"

namespace {

// Listed by hand, so a new Kind is left out of the round-trip test until it is added here.
const Kind ALL_KINDS[] = {Kind::Folder, Kind::File, Kind::Doc, Kind::Sheet, Kind::Slides};

// Bytes shown as escapes, so a failing case names the invisible characters.
std::string visible(const std::string& text) {
    std::string out;
    // The unsigned type matters: as a signed char, byte 0xC3 would be negative and print as
    // \xFFFFFFC3.
    for (unsigned char c : text) {
        // Printable ASCII passes through, including the backslash itself, which is not doubled.
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// EXPECT is used because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns one.
store::Store open_memory() {
    auto s = store::Store::in_memory();
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
}

// Ids are the parent plus a counter from 0, so the third name under "f" is "f-2"; tests that
// remove an item rely on this numbering. The names go in under one transaction, which spares a
// commit per row when there are thousands. A failed ASSERT leaves only this helper, not the
// calling test.
void put_names(store::Store& s, const std::string& parent, const std::vector<std::string>& names) {
    auto tx = db::Transaction::begin(s.connection());
    ASSERT_TRUE(tx);
    int n = 0;
    for (const auto& name : names) {
        ASSERT_TRUE(s.put(item(parent + "-" + std::to_string(n++), parent, name), ItemId(parent)));
    }
    ASSERT_TRUE(tx->commit());
}

}  // namespace

TEST(Names, ToLocal) {
    struct Case {
        std::string name;
        Kind kind;
        bool windows;
        std::string expected;
    } cases[] = {
        // Always.
        {"a/b", Kind::File, false, "a\xEF\xBC\x8F" "b"},
        {"a/b", Kind::File, true, "a\xEF\xBC\x8F" "b"},
        {"a\0b"s, Kind::File, false, "ab"},
        {"\0"s, Kind::File, false, ZWJ},
        {"", Kind::File, false, ZWJ},
        {"", Kind::Folder, true, ZWJ},
        {".", Kind::File, false, "." ZWJ},
        {"..", Kind::Folder, false, ".." ZWJ},
        {"...", Kind::File, false, "..."},
        {"Plan", Kind::Doc, false, "Plan.korvanedoc"},
        {"Plan", Kind::Sheet, false, "Plan.korvanesheet"},
        {"Plan", Kind::Slides, false, "Plan.korvaneslides"},
        {"Plan", Kind::Folder, false, "Plan"},
        {"", Kind::Doc, false, ZWJ ".korvanedoc"},
        {"x.korvanedoc", Kind::Doc, false, "x.korvanedoc.korvanedoc"},
        {"Résumé.pdf", Kind::File, false, "Résumé.pdf"},
        {"\xFF/", Kind::File, false, "\xFF\xEF\xBC\x8F"},
        // Windows rules stay off without the flag.
        {"con.txt", Kind::File, false, "con.txt"},
        {"a:b?", Kind::File, false, "a:b?"},
        {"report ", Kind::File, false, "report "},
        {"CON.", Kind::File, false, "CON."},
        // With the flag.
        {"...", Kind::File, true, "..." ZWJ},
        {"con.txt", Kind::File, true, "con" ZWJ ".txt"},
        {"Aux", Kind::File, true, "Aux" ZWJ},
        {"CON.", Kind::File, true, "CON" ZWJ "." ZWJ},
        {"report ", Kind::File, true, "report " ZWJ},
        {"a:b?", Kind::File, true, "a\xEF\xBC\x9A" "b\xEF\xBC\x9F"},
        {"<>:\"|?*\\", Kind::File, true,
         "\xEF\xBC\x9C\xEF\xBC\x9E\xEF\xBC\x9A\xEF\xBC\x82\xEF\xBD\x9C\xEF\xBC\x9F\xEF\xBC\x8A\xEF\xBC\xBC"},
        {"lpt1.doc.txt", Kind::File, true, "lpt1" ZWJ ".doc.txt"},
        {"nul", Kind::Folder, true, "nul" ZWJ},
        {"COM9", Kind::File, true, "COM9" ZWJ},
        {"LPT9.x", Kind::File, true, "LPT9" ZWJ ".x"},
        {"com0", Kind::File, true, "com0"},
        {"com10", Kind::File, true, "com10"},
        {"lpt0", Kind::File, true, "lpt0"},
        {"cons", Kind::File, true, "cons"},
        {"\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8E", Kind::File, true, "\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8E"},  // ｃｏｎ
        {".txt", Kind::File, true, ".txt"},
        {"CON", Kind::Doc, true, "CON" ZWJ ".korvanedoc"},
        {"a.", Kind::Sheet, true, "a." ZWJ ".korvanesheet"},
        {"a /b", Kind::File, true, "a \xEF\xBC\x8F" "b"},
    };
    // The order of the rules shows in the results. NUL is dropped before the empty check, so a
    // lone NUL becomes just the marker. With the flag, "CON." gets one marker after the device
    // name and another after the final dot, since Windows reserves the first and strips the
    // second. The link-file extension goes on last, so "a." as a sheet becomes "a.", marker,
    // ".korvanesheet".
    for (const auto& c : cases) {
        EXPECT_EQ(visible(names::to_local(c.name, c.kind, c.windows)), visible(c.expected))
            << visible(c.name) << " kind " << c.kind.text() << " windows " << c.windows;
    }
}

TEST(Names, ToRemote) {
    struct Case {
        std::string name;
        Kind kind;
        bool windows;
        std::string expected;
    } cases[] = {
        // Only the kind's own link-file extension is cut, once, exactly.
        {"x.korvanedoc", Kind::File, false, "x.korvanedoc"},
        {"x.korvanedoc", Kind::Doc, false, "x"},
        {"x.korvanedoc.korvanedoc", Kind::Doc, false, "x.korvanedoc"},
        {"x.korvanesheet", Kind::Doc, false, "x.korvanesheet"},
        {"x.KORVANEDOC", Kind::Doc, false, "x.KORVANEDOC"},
        {"xkorvanedoc", Kind::Doc, false, "xkorvanedoc"},
        {".korvanedoc", Kind::Doc, false, ""},
        {"a.korvanesheet", Kind::Sheet, false, "a"},
        {"a.korvaneslides", Kind::Slides, false, "a"},
        {"a.korvaneslides", Kind::Folder, false, "a.korvaneslides"},
        // Markers go wherever they are.
        {ZWJ "a" ZWJ "b" ZWJ, Kind::File, false, "ab"},
        {"CON" ZWJ ".txt", Kind::File, true, "CON.txt"},
        // Full-width forms come back only with the flag; the solidus never.
        {"a\xEF\xBC\x9A" "b", Kind::File, true, "a:b"},
        {"a\xEF\xBC\x9A" "b", Kind::File, false, "a\xEF\xBC\x9A" "b"},
        {"a\xEF\xBC\x8F" "b", Kind::File, true, "a\xEF\xBC\x8F" "b"},
        {"a\xEF\xBC\x8F" "b", Kind::File, false, "a\xEF\xBC\x8F" "b"},
        {"\xEF\xBC\x9C\xEF\xBC\x9E\xEF\xBC\x9A\xEF\xBC\x82\xEF\xBD\x9C\xEF\xBC\x9F\xEF\xBC\x8A\xEF\xBC\xBC", Kind::File,
         true, "<>:\"|?*\\"},
        // Composed form.
        {"e\xCC\x81", Kind::File, false, "\xC3\xA9"},
        {"Cafe\xCC\x81.txt", Kind::File, true, "Caf\xC3\xA9.txt"},
        {"e" ZWJ "\xCC\x81", Kind::File, false, "\xC3\xA9"},
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", Kind::File, false, "\xED\x95\x9C"},  // Hangul jamo to 한
        {"\xE2\x84\xAB", Kind::File, false, "\xC3\x85"},                              // Angstrom sign to Å
        {"e\xCC\x81.korvanedoc", Kind::Doc, false, "\xC3\xA9"},
        // NUL is kept, and doesn't end the text being composed.
        {"a\0b"s, Kind::File, false, "a\0b"s},
        {"\0e\xCC\x81"s, Kind::File, false, "\0\xC3\xA9"s},
        // Not UTF-8: the other rules apply, composition can't.
        {"\xFF" ZWJ, Kind::File, false, "\xFF"},
        {"e\xCC\x81\xFF", Kind::File, false, "e\xCC\x81\xFF"},
        {"\xFF\xEF\xBC\x9A", Kind::File, true, "\xFF:"},
        {"\xED\xA0\x80.korvanedoc", Kind::Doc, false, "\xED\xA0\x80"},  // an encoded surrogate
    };
    // Markers have to go before composition: in "e", marker, U+0301 the marker stands between
    // letter and accent and would keep them from joining into é. A single invalid byte leaves the
    // whole name uncomposed, as in "e\xCC\x81\xFF", while marker removal, the extension cut and
    // the full-width mapping still work on it.
    for (const auto& c : cases) {
        EXPECT_EQ(visible(names::to_remote(c.name, c.kind, c.windows)), visible(c.expected))
            << visible(c.name) << " kind " << c.kind.text() << " windows " << c.windows;
    }
}

TEST(Names, RoundTripOfComposedNames) {
    // Composed names without "/", NUL or markers; the full-width forms of the
    // reserved characters only matter with the flag.
    const std::vector<std::string> plain = {
        "",           ".",           "..",           "...",         "report.pdf", "Résumé.pdf", "日本語のファイル",
        "CON",        "con.txt",     "lpt1.doc.txt", "Aux.",        "nul ",       "report ",    "report.",
        "a:b?",       "<>:\"|?*\\",  ".hidden",      "x.korvanedoc", "x.korvanesheet", "👍🏽 emoji",
        "\xED\x95\x9C", "a\xEF\xBC\x8F" "b", "Ａｂｃ", "tab\tname", " leading", "\xC3\x85ngstr\xC3\xB6m",
    };
    // Each name must survive all five kinds with the flag on and off. "x.korvanedoc" as a Doc
    // becomes "x.korvanedoc.korvanedoc" and loses one extension on the way back; if to_local()
    // skipped names that already had the extension, the result would be "x". A name with its own
    // zero-width joiner can't be listed, because to_remote() removes every one.
    for (const std::string& name : plain) {
        for (Kind kind : ALL_KINDS) {
            for (bool windows : {false, true}) {
                EXPECT_EQ(visible(names::to_remote(names::to_local(name, kind, windows), kind, windows)), visible(name))
                    << visible(name) << " kind " << kind.text() << " windows " << windows;
            }
        }
    }
    // Full-width reserved forms survive only where the flag leaves them alone.
    for (Kind kind : ALL_KINDS) {
        // With the flag on, this full-width colon would come back as a plain ":", so only false is
        // tried.
        const std::string name = "a\xEF\xBC\x9A" "b";
        EXPECT_EQ(names::to_remote(names::to_local(name, kind, false), kind, false), name);
    }
    // A service name with "/" comes back with the full-width solidus.
    EXPECT_EQ(names::to_remote(names::to_local("a/b", Kind::File, false), Kind::File, false), "a\xEF\xBC\x8F" "b");
}

TEST(Names, IsJunk) {
    struct Case {
        std::string name;
        bool junk;
    } cases[] = {
        {".DS_Store", true},        {".ds_store", false},      {"Thumbs.db", true},       {"thumbs.db", false},
        {".localized", true},       {".directory", true},      {"desktop.ini", true},     {"Desktop.ini", false},
        {"._photo.jpg", true},      {"~$budget.xlsx", true},   {".~lock.file.odt#", true}, {".~lock.file.odt", false},
        {"notes.txt~", true},       {"~", true},               {".goutputstream-ABC", true}, {".fuse_hidden0001", true},
        {".nfs000123", true},       {".Trash-1000", true},     {".trash-1000", false},    {"Report.PART", true},
        {"part", true},             {"CRDOWNLOAD", true},      {"movie.mp4.crdownload", true}, {"partial.txt", false},
        {"PPT0042.TMP", true},      {"~WRL0001.tmp", true},    {"lu1234.tmp", true},      {"notes.tmp", false},
        {"tmp", false},             {"", false},               {"report.pdf", false},     {".", false},
        {"_", false},               {".~lock.#", true},
    };
    // Most fixed names and prefixes are case-sensitive, while download and temporary extensions
    // are not. "part" and "CRDOWNLOAD" count even without a dot. A .tmp file is junk only with a
    // known start such as "PPT", "~WRL" or "lu", so "notes.tmp" is still synced as a user's file.
    // A lock file needs both the ".~lock." start and the final "#".
    for (const auto& c : cases) {
        EXPECT_EQ(names::is_junk(c.name), c.junk) << c.name;
    }
}

TEST(Names, SplitConflictCopyAndLinks) {
    struct Split {
        std::string name, stem, extension;
    } splits[] = {
        {"a.b.c", "a.b", ".c"}, {"a.", "a", "."},   {".profile", ".profile", ""}, {"..x", ".", ".x"},
        {"plain", "plain", ""}, {"", "", ""},       {"report.pdf", "report", ".pdf"}, {".", ".", ""},
    };
    // The split is at the last dot unless that dot is the first character, so ".profile" has no
    // extension but "..x" splits into "." and ".x". Stem and extension joined always give the name
    // back, which lets callers insert text between them.
    for (const auto& c : splits) {
        EXPECT_EQ(names::split_extension(c.name), std::make_pair(c.stem, c.extension)) << c.name;
    }

    struct Copy {
        std::string name, device, when, expected;
    } copies[] = {
        {"Budget.xlsx", "Studio", "5 Mar 9.07", "Budget (Studio, 5 Mar 9.07).xlsx"},
        {"notes", "Mac", "1 Jan 0.00", "notes (Mac, 1 Jan 0.00)"},
        {".env", "Mac", "t", ".env (Mac, t)"},
        {"a.tar.gz", "Mac", "t", "a.tar (Mac, t).gz"},
    };
    // The name is split before the device and time are added. Splitting afterwards would take the
    // dot in "0.00" for the start of an extension.
    for (const auto& c : copies) {
        EXPECT_EQ(names::conflict_copy(c.name, c.device, c.when), c.expected) << c.name;
    }

    struct Link {
        std::string workspace;
        Kind kind;
        std::string id, expected;
    } links[] = {
        {"https://w.example", Kind::Sheet, "abc", "https://w.example/sheets/abc"},
        {"https://w.example/", Kind::Sheet, "abc", "https://w.example/sheets/abc"},
        {"https://w.example///", Kind::Slides, "abc", "https://w.example/slides/abc"},
        {"https://w.example", Kind::Doc, "d1", "https://w.example/docs/d1"},
        {"https://w.example", Kind::Folder, "f1", "https://w.example/docs/f1"},
        {"https://w.example", Kind::File, "a b/c", "https://w.example/docs/a b/c"},
    };
    // All trailing slashes of the workspace are dropped before the path is added, so none are
    // doubled. Folder and File have no path of their own and use "docs". The id goes in exactly as
    // given, spaces and slashes included.
    for (const auto& c : links) {
        EXPECT_EQ(names::link_url(c.workspace, c.kind, c.id), c.expected) << c.workspace << " " << c.id;
    }
}

// A taken name gets a number before its extension, starting at 2, until a candidate is free.
// Matching ignores ASCII case, but the result keeps the caller's spelling.
TEST(Names, FreeName) {
    auto s = open_memory();
    // The numbered entries force a second try: "notes" meets "Notes", then "NOTES 2", and ends as
    // "notes 3".
    put_names(s, "f", {"Report.pdf", ".env", "Notes", "NOTES 2", "A.B.C", "\xC3\xA4pfel", "x 2.txt", "x.txt"});
    // A second parent shows that only siblings count: "Report.pdf" is taken under "f" but free
    // under "g".
    put_names(s, "g", {"other.txt"});
    struct Case {
        std::string name, parent, expected;
    } cases[] = {
        {"report.pdf", "f", "report 2.pdf"},
        {"Report.pdf", "g", "Report.pdf"},
        {".env", "f", ".env 2"},
        {"notes", "f", "notes 3"},
        {"a.b.c", "f", "a.b 2.c"},
        {"\xC3\x84pfel", "f", "\xC3\x84pfel"},  // only ASCII letters fold
        {"X.TXT", "f", "X 3.TXT"},
        {"fresh.txt", "f", "fresh.txt"},
        {"other.txt", "root:mine", "other.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names::free_name(c.name, s, ItemId(c.parent)), c.expected) << c.name << " under " << c.parent;
    }
}

TEST(Names, FreeNameGivesUpAfterTenThousand) {
    auto s = open_memory();
    std::vector<std::string> taken = {"report.pdf"};
    // With "report.pdf" at index 0, the name numbered n gets id "f-(n-1)". That fills every
    // candidate up to the last one tried, 10000.
    for (int n = 2; n <= 10000; ++n) taken.push_back("report " + std::to_string(n) + ".pdf");
    put_names(s, "f", taken);
    // When the numbers run out, the original name comes back although it is taken, so a caller
    // can't read the result as proof that the name is free.
    EXPECT_EQ(names::free_name("Report.pdf", s, ItemId("f")), "Report.pdf");

    ASSERT_TRUE(s.remove(ItemId("f-9999")));  // "report 10000.pdf"
    // Freeing the last number shows that 10000 itself is still tried, so the limit is inclusive.
    EXPECT_EQ(names::free_name("Report.pdf", s, ItemId("f")), "Report 10000.pdf");
}

namespace {

// Interrupts the connection's n-th statement, counted from when it is set.
struct FailNthStatement {
    // Raised by the trace callback as each statement starts, so it is also the number of the
    // statement now running.
    int started = 0;
    // Number of the statement to interrupt, counted from 1; 0 never matches a running statement.
    int fail = 0;

    // SQLite keeps the address of this object as callback context, so it must neither move nor go
    // away while statements run on the connection.
    void on(store::Store& s) {
        sqlite3_trace_v2(
            s.connection().handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* self, void*, void*) {
                ++static_cast<FailNthStatement*>(self)->started;
                return 0;
            },
            this);
        // The interval of 1 asks for a call at about every virtual machine step. With a larger
        // one, a short index lookup could finish before the handler ran.
        sqlite3_progress_handler(
            s.connection().handle(), 1,
            [](void* self) {
                auto* f = static_cast<FailNthStatement*>(self);
                // A non-zero return makes SQLite abandon the statement with SQLITE_INTERRUPT.
                // Equality, rather than "at least", lets the later statements run normally.
                return f->started == f->fail ? 1 : 0;
            },
            this);
    }
};

}  // namespace

TEST(Names, FreeNameCountsAnUnansweredCheckAsTaken) {
    auto s = open_memory();
    put_names(s, "f", {"report.pdf"});
    // The check of "report 2.pdf" goes unanswered: it counts as taken.
    FailNthStatement second{0, 2};
    // Installed after put_names(), so the inserts aren't counted and statement 1 is the check of
    // "report.pdf" itself.
    second.on(s);
    EXPECT_EQ(names::free_name("report.pdf", s, ItemId("f")), "report 3.pdf");
    // One statement for each of the three candidates: taken, unanswered, free. It also proves that
    // the interrupted check isn't retried.
    EXPECT_EQ(second.started, 3);

    // A store that answers nothing: every candidate is taken, the name itself comes back.
    auto broken = open_memory();
    // Without the table no check can succeed, so the search has to end at its limit instead of
    // looping forever or reporting a name as free.
    ASSERT_TRUE(broken.connection().exec("drop table items"));
    EXPECT_EQ(names::free_name("report.pdf", broken, ItemId("f")), "report.pdf");
}

namespace {

// The SQL of every statement the connection runs while tracing.
int remember_sql(unsigned type, void* context, void* statement, void*) {
    if (type == SQLITE_TRACE_STMT) {
        // sqlite3_sql() gives the text with its placeholders, not the bound values, so it can be
        // prepared again later. The text belongs to the statement and is copied into a string
        // here, as the statement may be gone by then.
        static_cast<std::vector<std::string>*>(context)->push_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    }
    return 0;
}

std::vector<std::string> query_plan(store::Store& s, const std::string& sql) {
    // The parameters stay unbound: EXPLAIN QUERY PLAN describes the search without running it, so
    // their values aren't needed.
    auto plan = db::Statement::prepare(s.connection(), "explain query plan " + sql);
    EXPECT_TRUE(plan) << plan.error().to_string();
    std::vector<std::string> details;
    while (plan && plan->step().value()) details.push_back(plan->text("detail").value());
    return details;
}

}  // namespace

TEST(Names, NameCheckSearchesAnIndexInsteadOfTheFolder) {
    auto s = open_memory();
    put_names(s, "f", {"a.txt", "b.txt"});
    std::vector<std::string> statements;
    // Tracing starts after the inserts, so only the statements of name_taken() are recorded.
    sqlite3_trace_v2(s.connection().handle(), SQLITE_TRACE_STMT, remember_sql, &statements);
    ASSERT_TRUE(s.name_taken(ItemId("f"), "A.TXT").value());
    // Tracing stops before query_plan() runs its own statement on the same connection, which would
    // otherwise be added to the list.
    sqlite3_trace_v2(s.connection().handle(), 0, nullptr, nullptr);
    // Exactly one statement means the plan examined below covers the whole check.
    ASSERT_EQ(statements.size(), 1u);

    const std::vector<std::string> plan = query_plan(s, statements[0]);
    std::string joined;
    for (const auto& d : plan) joined += d + "\n";
    // Both terms must be in the index search. With parent alone, SQLite would still read every row
    // of the folder to compare names. "<expr>" is how SQLite prints an indexed expression, so the
    // query has to use the same expression as the index to get this plan.
    EXPECT_NE(joined.find("INDEX items_parent_lower_name (parent=? AND <expr>=?)"), std::string::npos)
        << joined;
    // SCAN is SQLite's word for walking a whole table or index, which would make each check slower
    // as the store grows.
    EXPECT_EQ(joined.find("SCAN items"), std::string::npos) << joined;
}

TEST(Names, StoreMadeBeforeTheNameIndexGetsItOnOpen) {
    TempDir dir;
    const std::string path = (dir.path() / "sync.db").string();
    {
        // The items table and its indexes as a store file from before the name index has them.
        auto old = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(old);
        // The schema is written out here so that it stays in the old shape when the store's own
        // schema changes. The insert names no columns, so its twelve values must keep the order of
        // the table.
        ASSERT_TRUE(old->exec(
            "create table items (id text primary key, parent text not null, drive_parent text, name text not null, "
            "kind text not null, size integer not null, content_version text, metadata_version text not null, "
            "content_hash text, access text not null, company integer not null, owner text not null);"
            "create index items_parent on items(parent);"
            "create index items_drive_parent on items(drive_parent);"
            "insert into items values ('a', 'f', null, 'Report.pdf', 'file', 1, 'c1', 'm1', null, 'owner', 0, 'me');"));
    }
    // The first connection is out of scope by now, so open() meets an existing file that already
    // holds rows.
    auto s = store::Store::open(path);
    ASSERT_TRUE(s) << s.error().to_string();
    auto index = db::Statement::prepare(
        s->connection(), "select count(*) from sqlite_master where type = 'index' and name = 'items_parent_lower_name'");
    // count(*) gives a row even when nothing matches, so this only shows that the query ran; the
    // next check tells whether the index exists.
    ASSERT_TRUE(index->step().value());
    EXPECT_EQ(index->integer_at(0).value(), 1);
    EXPECT_EQ(s->get(ItemId("a")).value()->item.name, "Report.pdf");
    // The row was there before the index, so finding "Report.pdf" for "report.pdf" shows that
    // older rows take part in the name check too.
    EXPECT_EQ(names::free_name("report.pdf", *s, ItemId("f")), "report 2.pdf");
}
