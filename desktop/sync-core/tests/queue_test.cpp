/*
 * Checks the queue of local changes that sits in the store's tables. Most tests start from an
 * empty in-memory store, queue changes through the queue_* calls, read them back with
 * queue::pending and compare the rows in order. Numbering starts at 1 in a new store, so the order
 * of calls in a test decides which sequence number and which "local:N" id each later line may
 * name. Where the queue calls would not produce a row, the row is inserted with plain SQL.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "queue.h"
#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;
using namespace korvane_sync_core::queue;

namespace {

// Callers count on an empty store whose numbering starts at 1. The check is EXPECT_TRUE because
// ASSERT_TRUE contains a bare return and compiles only in functions returning void.
store::Store open_memory() {
    auto s = store::Store::in_memory();
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
}

// Keeps just the op of each row, in the order pending gives them; sequence number, attempts and
// last error are dropped. A failed read is recorded as a test failure and yields an empty list.
std::vector<Op> ops(store::Store& s) {
    std::vector<Op> out;
    auto rows = queue::pending(s);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
        for (auto& row : *rows) out.push_back(std::move(row.op));
    }
    return out;
}

// Turns an op into one line of text so that expected queues can be written as strings and
// mismatches read easily. A new alternative in Op needs its own overload in Text, otherwise
// std::visit does not compile.
std::string describe(const Op& op) {
    struct Text {
        std::string operator()(const Create& c) const {
            return "create(" + c.parent.text() + ", " + c.name + ", " + (c.folder ? "folder" : "file") + ", " + c.path +
                   ")";
        }
        std::string operator()(const Move& m) const {
            return "move(" + m.item.text() + ", " + m.parent.text() + ", " + m.name + ")";
        }
        std::string operator()(const Save& v) const {
            // An absent base prints as "-", so a save of x with no base ends in ", -)". A base
            // whose text is "-" would look the same, so tests should not use one.
            return "save(" + v.item.text() + ", " + v.path + ", " + v.when_label + ", " + v.base.value_or("-") + ")";
        }
        std::string operator()(const Delete& d) const {
            return "delete(" + d.item.text() + ", " + d.base.value_or("-") + ")";
        }
    };
    return std::visit(Text{}, op);
}

std::vector<std::string> described(store::Store& s) {
    std::vector<std::string> out;
    for (const Op& op : ops(s)) out.push_back(describe(op));
    return out;
}

// Evaluates the call once and stops the enclosing function with the error text if it failed; a
// success value is ignored. Inside a lambda the return leaves only the lambda, so in the Folding
// table the comparison after the steps still runs.
#define OK(expr)                                                   \
    do {                                                           \
        auto ok_result_ = (expr);                                  \
        ASSERT_TRUE(ok_result_) << ok_result_.error().to_string(); \
    } while (false)

}  // namespace

// Needs a database file, since the second half opens the same path again and expects the earlier
// rows and numbering.
TEST(Queue, CreationsGetLocalIdsThatAreNeverReused) {
    TempDir dir;
    const std::string path = (dir.path() / "sync.db").string();
    {
        // The enclosing block destroys this store before the file is opened a second time.
        auto s = store::Store::open(path);
        ASSERT_TRUE(s);
        EXPECT_EQ(queue_create(*s, ItemId("root:mine"), "a.txt", false, "/d/a.txt").value(), ItemId("local:1"));
        EXPECT_EQ(queue_create(*s, ItemId("f"), "Sub", true, "/d/Sub").value(), ItemId("local:2"));
        // Removes the row with the highest number. If the next number came from the highest row
        // left, which is 1, the following creation would get local:2 again instead of local:3.
        OK(done(*s, 2));
        EXPECT_EQ(queue_create(*s, ItemId("f"), "b", false, "/d/b").value(), ItemId("local:3"));
        OK(done(*s, 3));
    }
    // The queue and its numbering survive a restart.
    auto s = store::Store::open(path);
    ASSERT_TRUE(s);
    // Only row 1 is left at this point, yet the next id is local:4, so the last number given out
    // must itself be stored.
    EXPECT_EQ(queue_create(*s, ItemId("f"), "c", false, "/d/c").value(), ItemId("local:4"));
    auto rows = queue::pending(*s).value();
    ASSERT_EQ(rows.size(), 2u);
    // The outer parentheses are needed: the preprocessor would split the macro argument at the
    // commas inside the braces.
    EXPECT_EQ(rows[0], (Pending{1, Create{ItemId("root:mine"), "a.txt", false, "/d/a.txt"}, 0, std::nullopt}));
    EXPECT_EQ(rows[1].seq, 4);
}

// Each case runs its steps on a new store and compares the whole queue, so a row left over,
// missing or out of order fails it.
TEST(Queue, Folding) {
    struct Case {
        const char* what;
        std::function<void(store::Store&)> steps;
        std::vector<std::string> expected;
    } cases[] = {
        {"a move of a local item changes its creation",
         [](store::Store& s) {
             // This creation takes sequence number 1, which is why the move can name it as
             // local:1. The move rewrites parent and name in that row and keeps the path.
             OK(queue_create(s, ItemId("f"), "a", false, "/p/a"));
             OK(queue_move(s, ItemId("local:1"), ItemId("g"), "b"));
         },
         {"create(g, b, file, /p/a)"}},
        {"a move of a local item without a queued creation changes nothing",
         [](store::Store& s) {
             OK(queue_create(s, ItemId("f"), "a", false, "/p/a"));
             OK(queue_move(s, ItemId("local:9"), ItemId("g"), "b"));
         },
         {"create(f, a, file, /p/a)"}},
        {"a move of an unqueued local id leaves other items' moves alone",
         [](store::Store& s) {
             // The move of x takes number 1, the same number that local:1 carries. Matching the
             // second move by number alone, without checking that the row is a creation, would
             // turn x's move into (h, m).
             OK(queue_move(s, ItemId("x"), ItemId("g"), "n"));
             OK(queue_move(s, ItemId("local:1"), ItemId("h"), "m"));
         },
         {"move(x, g, n)"}},
        {"only the newest move of an item stays",
         [](store::Store& s) {
             OK(queue_move(s, ItemId("x"), ItemId("g1"), "n1"));
             OK(queue_move(s, ItemId("y"), ItemId("g1"), "y1"));
             // The older move of x is dropped and the new one goes to the end, behind y's.
             // Updating the old row in place would leave x first.
             OK(queue_move(s, ItemId("x"), ItemId("g2"), "n2"));
         },
         {"move(y, g1, y1)", "move(x, g2, n2)"}},
        {"a save of a local item is not queued",
         [](store::Store& s) {
             OK(queue_create(s, ItemId("f"), "a", false, "/p/a"));
             // The call succeeds without adding a row, and the base v1 passed here is not kept
             // anywhere in the queue.
             OK(queue_save(s, ItemId("local:1"), "/p/a", "now", std::string("v1")));
         },
         {"create(f, a, file, /p/a)"}},
        {"saves keep the first base and the newest path and label",
         [](store::Store& s) {
             OK(queue_save(s, ItemId("x"), "/p/1", "t1", std::string("v1")));
             // Path and label come from this save, but the base stays v1 from the first one, not
             // v2.
             OK(queue_save(s, ItemId("x"), "/p/2", "t2", std::string("v2")));
         },
         {"save(x, /p/2, t2, v1)"}},
        {"a save without a base takes the next one's",
         [](store::Store& s) {
             OK(queue_save(s, ItemId("x"), "/p/1", "t1", std::nullopt));
             // An absent base does not count as the first base, so v2 fills the gap.
             OK(queue_save(s, ItemId("x"), "/p/2", "t2", std::string("v2")));
         },
         {"save(x, /p/2, t2, v2)"}},
        {"a deletion drops the queued save and move and keeps the save's base",
         [](store::Store& s) {
             OK(queue_save(s, ItemId("x"), "/p/1", "t1", std::string("v1")));
             OK(queue_move(s, ItemId("x"), ItemId("g"), "n"));
             OK(queue_move(s, ItemId("y"), ItemId("g"), "m"));
             // Rows 1 and 2, both of x, go away; y's move stays. The deletion takes v1 from the
             // save it replaces.
             OK(queue_delete(s, ItemId("x")));
         },
         {"move(y, g, m)", "delete(x, v1)"}},
        {"without a save the deletion's base is the stored content version",
         [](store::Store& s) {
             OK(s.put(item("x", std::nullopt, "x.txt"), ItemId("root:mine")));  // content version c1
             OK(queue_delete(s, ItemId("x")));
         },
         {"delete(x, c1)"}},
        {"a save without a base doesn't hide the stored content version",
         [](store::Store& s) {
             OK(s.put(item("x", std::nullopt, "x.txt"), ItemId("root:mine")));
             OK(queue_save(s, ItemId("x"), "/p/1", "t1", std::nullopt));
             // The base is looked for first in the queued save, then in the stored item. The save
             // here has none, so c1 from the store is used.
             OK(queue_delete(s, ItemId("x")));
         },
         {"delete(x, c1)"}},
        {"an item not stored is deleted without a base, and twice is two deletions",
         [](store::Store& s) {
             OK(queue_delete(s, ItemId("x")));
             // Deletions are not folded together, unlike moves and saves: both rows stay.
             OK(queue_delete(s, ItemId("x")));
         },
         {"delete(x, -)", "delete(x, -)"}},
        {"deleting a local item drops its creation and every row naming it, and queues nothing",
         [](store::Store& s) {
             OK(queue_create(s, ItemId("f"), "a", false, "/p/a"));
             OK(queue_create(s, ItemId("f"), "b", false, "/p/b"));
             // queue_save queues nothing for a local item, so this row has to be inserted directly
             // to show that the deletion clears it too.
             OK(s.connection().exec("insert into pending (op, item) values ('save', 'local:1')"));
             OK(queue_delete(s, ItemId("local:1")));
         },
         {"create(f, b, file, /p/b)"}},
        {"deleting a local folder drops everything queued inside it, at any depth",
         [](store::Store& s) {
             OK(queue_create(s, ItemId("root:mine"), "Top", true, "/p/Top"));        // local:1
             OK(queue_create(s, ItemId("local:1"), "a", false, "/p/Top/a"));         // local:2
             OK(queue_create(s, ItemId("local:1"), "Sub", true, "/p/Top/Sub"));      // local:3
             OK(queue_create(s, ItemId("local:3"), "b", false, "/p/Top/Sub/b"));     // local:4
             OK(queue_create(s, ItemId("root:mine"), "other", false, "/p/other"));   // local:5
             // The parent id local:5x has trailing text after the digits and names no queued item;
             // the row must come through the deletion untouched.
             OK(queue_create(s, ItemId("local:5x"), "odd", false, "/p/odd"));        // local:6
             OK(s.connection().exec("insert into pending (op, item) values ('save', 'local:4')"));
             // The parent ids lead from local:1 to local:2 and local:3, and from local:3 to
             // local:4, whose inserted save goes as well. Dropping only direct children would
             // leave b and its save behind.
             OK(queue_delete(s, ItemId("local:1")));
         },
         {"create(root:mine, other, file, /p/other)", "create(local:5x, odd, file, /p/odd)"}},
        {"deleting a local file inside a local folder leaves the folder",
         [](store::Store& s) {
             OK(queue_create(s, ItemId("root:mine"), "Top", true, "/p/Top"));
             OK(queue_create(s, ItemId("local:1"), "a", false, "/p/Top/a"));
             OK(queue_delete(s, ItemId("local:2")));
         },
         {"create(root:mine, Top, folder, /p/Top)"}},
        {"forgetting an item drops every row of it",
         [](store::Store& s) {
             OK(queue_save(s, ItemId("x"), "/p/1", "t1", std::nullopt));
             OK(queue_delete(s, ItemId("x")));
             OK(queue_move(s, ItemId("y"), ItemId("g"), "m"));
             // By now the deletion has already replaced the save, so what is forgotten here is the
             // queued deletion itself.
             OK(forget_queued(s, ItemId("x")));
         },
         {"move(y, g, m)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A store shared between cases would shift the numbers, and ids such as local:1 would no
        // longer match.
        auto s = open_memory();
        c.steps(s);
        EXPECT_EQ(described(s), c.expected);
    }
}

// The two questions don't overlap: a save answers only the first, a move or deletion only the
// second. An item with nothing queued gives false for both, not an error.
TEST(Queue, WaitingQueries) {
    auto s = open_memory();
    OK(queue_save(s, ItemId("saved"), "/p", "t", std::nullopt));
    OK(queue_move(s, ItemId("moved"), ItemId("g"), "n"));
    OK(queue_delete(s, ItemId("deleted")));
    struct Case {
        const char* id;
        bool save, move_or_delete;
    } cases[] = {{"saved", true, false}, {"moved", false, true}, {"deleted", false, true}, {"other", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(save_waiting(s, ItemId(c.id)).value(), c.save) << c.id;
        EXPECT_EQ(move_or_delete_waiting(s, ItemId(c.id)).value(), c.move_or_delete) << c.id;
    }
}

// Odd rows are read, not rejected. An op word that isn't known, such as 'rename', comes back as a
// Delete with the row's item and base.
TEST(Queue, PendingReadsRowsLeniently) {
    auto s = open_memory();
    OK(s.connection().exec(
        "insert into pending (op, item, base) values ('rename', 'x', 'b1');"
        "insert into pending (op) values ('move');"
        "insert into pending (op, item, path) values ('save', 'y', null);"
        "insert into pending (op, parent, name, folder, path) values ('create', 'f', 'n', 7, null);"
        "insert into pending (op, item) values ('Delete', 'z');"));
    auto rows = queue::pending(s).value();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].op, Op(Delete{ItemId("x"), "b1"}));
    // Null text columns become empty strings, while a null base stays absent, as the next row
    // shows.
    EXPECT_EQ(rows[1].op, Op(Move{ItemId(""), ItemId(""), ""}));
    EXPECT_EQ(rows[2].op, Op(Save{ItemId("y"), "", "", std::nullopt}));
    // Any nonzero folder value should count as true; 7 is used here.
    EXPECT_EQ(rows[3].op, Op(Create{ItemId("f"), "n", true, ""}));
    EXPECT_EQ(rows[4].op, Op(Delete{ItemId("z"), std::nullopt}));
}

TEST(Queue, TriedCountsFailuresAndDoneRemoves) {
    auto s = open_memory();
    OK(queue_delete(s, ItemId("x")));
    OK(queue_delete(s, ItemId("y")));
    OK(tried(s, 1, "offline: timed out"));
    // Each failed try adds one to the attempts and overwrites the error, so after two tries only
    // "refused: no" is left. Row 2 must not change.
    OK(tried(s, 1, "refused: no"));
    auto rows = queue::pending(s).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].attempts, 2);
    EXPECT_EQ(rows[0].last_error, "refused: no");
    EXPECT_EQ(rows[1].attempts, 0);
    EXPECT_EQ(rows[1].last_error, std::nullopt);

    OK(done(s, 1));
    OK(done(s, 42));  // nothing there: not a failure
    EXPECT_EQ(described(s), std::vector<std::string>{"delete(y, -)"});
}

// An id with no recorded counterpart resolves to itself, whether it is local or not, so callers
// can pass any id through resolve.
TEST(Queue, LocalIdsResolveOnceMade) {
    auto s = open_memory();
    const ItemId local = queue_create(s, ItemId("f"), "a", false, "/p/a").value();
    EXPECT_EQ(resolve(s, local).value(), local);
    // Takes the creation's sequence number, 1, which is the number in local:1. Recording again for
    // the same number replaces the earlier id.
    OK(made(s, 1, ItemId("r1")));
    EXPECT_EQ(resolve(s, local).value(), ItemId("r1"));
    EXPECT_EQ(queue::pending(s).value().size(), 1u);  // done, not made, drops the row
    OK(made(s, 1, ItemId("r2")));
    EXPECT_EQ(resolve(s, local).value(), ItemId("r2"));
    OK(done(s, 1));
    // The link outlives the queue row, so a later change that still names the local id can be
    // translated.
    EXPECT_EQ(resolve(s, local).value(), ItemId("r2"));
    EXPECT_EQ(resolve(s, ItemId("local:7")).value(), ItemId("local:7"));
    EXPECT_EQ(resolve(s, ItemId("x")).value(), ItemId("x"));
    EXPECT_EQ(resolve(s, ItemId("local:01")).value(), ItemId("local:01"));  // the whole id is the key
}

// The delay is 5 seconds doubled once per attempt and capped at 900: 7 attempts give 5 * 128 =
// 640, while 8 would give 1280 and so hit the cap. Negative counts act as zero, and huge ones must
// reach the cap without overflowing.
TEST(Queue, RetryAfter) {
    struct Case {
        std::int64_t attempts;
        std::int64_t seconds;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 5},
        {-1, 5},
        {0, 5},
        {1, 10},
        {2, 20},
        {6, 320},
        {7, 640},
        {8, 900},
        {20, 900},
        {21, 900},
        {1000, 900},
        {std::numeric_limits<std::int64_t>::max(), 900},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after(c.attempts), std::chrono::seconds(c.seconds)) << c.attempts;
    }
}

// The whole text after the prefix must be one signed 64-bit number. A single sign and leading
// zeros are accepted; spaces, trailing letters, a second sign and values out of range give no
// number. The prefix is case-sensitive.
TEST(Queue, LocalSeq) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> seq;
    } cases[] = {
        {"local:12", 12},
        {"local:", std::nullopt},
        {"local:a", std::nullopt},
        {"local:12a", std::nullopt},
        {"local: 12", std::nullopt},
        {"local:+5", 5},
        {"local:-5", -5},
        {"local:+-5", std::nullopt},
        {"local:-", std::nullopt},
        {"local:007", 7},
        {"local:9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"local:9223372036854775808", std::nullopt},
        {"local:-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"local:-9223372036854775809", std::nullopt},
        {"LOCAL:12", std::nullopt},
        {"x:12", std::nullopt},
        {"12", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_seq(ItemId(c.id)), c.seq) << c.id;
    }
    // is_local looks only at the prefix, colon included. An id can therefore be local and still
    // have no sequence number, as with local:abc.
    EXPECT_TRUE(is_local(ItemId("local:")));
    EXPECT_TRUE(is_local(ItemId("local:abc")));
    EXPECT_FALSE(is_local(ItemId("local")));
    EXPECT_FALSE(is_local(ItemId("root:mine")));
}

// A path changes only if it equals the moved one or continues it with a slash. For /a/b/c.txt the
// leading /a/b is swapped for /z, while /a/bc merely begins with the same letters and stays.
TEST(Queue, MovedOnDiskRewritesPathsAtAndBelow) {
    auto s = open_memory();
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"/a/b", "/z"},
        {"/a/b/c.txt", "/z/c.txt"},
        {"/a/b/d/e", "/z/d/e"},
        {"/a/bc", "/a/bc"},
        {"/a", "/a"},
        {"/x/a/b", "/x/a/b"},
        {"/a/b_", "/a/b_"},
    };
    // Creations are not folded even with the same parent and name, so row i belongs to case i.
    for (const auto& c : cases) OK(queue_create(s, ItemId("f"), "n", false, c.path));
    OK(queue_save(s, ItemId("saved"), "/a/b/s", "t", std::nullopt));
    OK(queue_moved_on_disk(s, "/a/b", "/z"));
    auto rows = queue::pending(s).value();
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(std::get<Create>(rows[i].op).path, cases[i].expected) << cases[i].path;
    }
    // The save was queued last, so it is the final row; saves have their paths rewritten just like
    // creations.
    EXPECT_EQ(std::get<Save>(rows.back().op).path, "/z/s");

    // Lengths count characters, so paths with non-ASCII names move cleanly.
    OK(queue_create(s, ItemId("f"), "n", false, "/\xC3\xA9t\xC3\xA9/f\xC3\xBC.txt"));
    // The old prefix is 6 bytes but 4 characters long. Cutting 6 characters would also swallow the
    // slash and the first letter of the file name.
    OK(queue_moved_on_disk(s, "/\xC3\xA9t\xC3\xA9", "/\xE6\x97\xA5"));
    EXPECT_EQ(std::get<Create>(queue::pending(s).value().back().op).path, "/\xE6\x97\xA5/f\xC3\xBC.txt");
}

// Tickets are keyed by the sequence number of a queued change. A missing ticket is an empty
// result, not an error.
TEST(Queue, UploadTickets) {
    auto s = open_memory();
    EXPECT_EQ(upload_ticket(s, 1).value(), std::nullopt);
    OK(queue_save(s, ItemId("x"), "/p/x", "t", std::nullopt));  // seq 1
    OK(queue_save(s, ItemId("y"), "/p/y", "t", std::nullopt));  // seq 2
    OK(keep_upload_ticket(s, 1, "fp1", "https://w/files/uploads/1"));
    // A second ticket for the same number replaces the first.
    OK(keep_upload_ticket(s, 1, "fp1b", "https://w/files/uploads/1b"));
    OK(keep_upload_ticket(s, 2, "fp2", "https://w/files/uploads/2"));
    // No change with number 3 is queued yet; keeping a ticket doesn't require one.
    OK(keep_upload_ticket(s, 3, "fp3", "https://w/files/uploads/3"));
    EXPECT_EQ(upload_ticket(s, 1).value(), (UploadTicket{"fp1b", "https://w/files/uploads/1b"}));

    OK(forget_upload_ticket(s, 3));
    EXPECT_EQ(upload_ticket(s, 3).value(), std::nullopt);

    OK(done(s, 2));
    // Pruning drops tickets whose queue row no longer exists: row 2 is done, so its ticket goes,
    // while row 1 still holds its own.
    OK(prune_upload_tickets(s));
    EXPECT_TRUE(upload_ticket(s, 1).value().has_value());
    EXPECT_EQ(upload_ticket(s, 2).value(), std::nullopt);

    // A new save of the same item replaces its row, so the old ticket is for a change that is gone.
    OK(queue_save(s, ItemId("x"), "/p/x", "t2", std::nullopt));
    OK(prune_upload_tickets(s));
    EXPECT_EQ(upload_ticket(s, 1).value(), std::nullopt);
}

TEST(Queue, StoreFailuresAreReported) {
    auto s = open_memory();
    // With the tables gone, the statements that use them fail, which brings out the error path of
    // each call below.
    ASSERT_TRUE(s.connection().exec("drop table pending; drop table local_ids; drop table upload_tickets"));
    std::vector<Result<void>> results = {
        queue_create(s, ItemId("f"), "a", false, "/p").map([](const ItemId&) {}),
        queue_move(s, ItemId("x"), ItemId("g"), "n"),
        queue_save(s, ItemId("x"), "/p", "t", std::nullopt),
        queue_delete(s, ItemId("x")),
        queue_delete(s, ItemId("local:1")),
        queue::pending(s).map([](const std::vector<Pending>&) {}),
        made(s, 1, ItemId("r")),
        resolve(s, ItemId("local:1")).map([](const ItemId&) {}),
        keep_upload_ticket(s, 1, "f", "l"),
        prune_upload_tickets(s),
        queue_moved_on_disk(s, "/a", "/b"),
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Must stop the test here, because error() may be read only when the result holds an
        // error.
        ASSERT_FALSE(results[i]) << i;
        EXPECT_EQ(results[i].error().kind(), Error::Kind::Store) << i;
        EXPECT_TRUE(results[i].error().to_string().starts_with("local store: ")) << i;
    }
}
