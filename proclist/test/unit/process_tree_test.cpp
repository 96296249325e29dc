// The walk and the records over a made-up snapshot: order, cap, cycles, orphans, processes
// that cannot be opened.
#include "process_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace orvane::proclist {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Pids = std::vector<std::uint32_t>;

// Gives collect_tree no start-time query, so in the tests that use this helper the parent
// identifiers alone decide who is a child. Tests that care about age call collect_tree directly.
std::vector<std::uint32_t> walk(const std::vector<SnapshotEntry>& entries, std::uint32_t root,
                                std::size_t cap = kMaxTreeSize) {
    return collect_tree(ProcessSnapshot(entries), root, cap);
}

// Each case is a flat process list, a root and the exact order expected back. The root comes first
// even when the list lacks it, and a pid already taken is not taken again, which is what ends the
// cycles.
TEST(CollectTree, WalksBreadthFirstInSnapshotOrder) {
    struct Case {
        const char* label;
        std::vector<SnapshotEntry> entries;
        std::uint32_t root;
        Pids expected;
    };
    // Order comes from the list, not from the size of the identifiers. In the third case 10 has
    // children 12 and 11, listed that way round, so 12 leads; its child 14 then comes before 13,
    // the child of 11, giving 10, 12, 11, 14, 13.
    const Case cases[] = {
        {"root alone", {{7, 1, "host"}, {8, 1, "other"}}, 7, {7}},
        {"root not in the snapshot still leads", {{11, 10, "a"}}, 10, {10, 11}},
        {"children in listed order, then grandchildren",
         {{10, 1, "host"}, {12, 10, "b"}, {14, 12, "d"}, {11, 10, "a"}, {13, 11, "c"}},
         10,
         {10, 12, 11, 14, 13}},
        {"a whole level before the next",
         {{10, 1, "host"},
          {11, 10, "a"},
          {21, 11, "aa"},
          {12, 10, "b"},
          {31, 21, "aaa"},
          {22, 12, "ba"}},
         10,
         {10, 11, 12, 21, 22, 31}},
        {"siblings and strangers of the root are left out",
         {{1, 0, "init"}, {9, 1, "sibling"}, {10, 1, "host"}, {11, 10, "a"}, {12, 9, "x"}},
         10,
         {10, 11}},
        {"an orphan whose parent has gone is not reached",
         {{10, 1, "host"}, {11, 10, "a"}, {13, 12, "orphan of 12"}},
         10,
         {10, 11}},
        {"a cycle through the root ends",
         {{10, 12, "host"}, {11, 10, "a"}, {12, 11, "b"}},
         10,
         {10, 11, 12}},
        {"a process that is its own parent", {{10, 10, "host"}, {11, 10, "a"}}, 10, {10, 11}},
        {"a cycle below the root ends",
         {{10, 1, "host"}, {11, 10, "a"}, {12, 11, "b"}, {13, 12, "c"}, {11, 13, "a again"}},
         10,
         {10, 11, 12, 13}},
        {"a pid listed twice appears once",
         {{10, 1, "host"}, {11, 10, "a"}, {12, 10, "b"}, {11, 12, "a again"}},
         10,
         {10, 11, 12}},
        {"pid 0 is never reported",
         {{10, 1, "host"}, {0, 10, "idle"}, {11, 10, "a"}},
         10,
         {10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(walk(c.entries, c.root), c.expected);
    }
}

// The cap counts the root and cuts the breadth-first order short, even between two siblings, so a
// capped result is a prefix of the full walk.
TEST(CollectTree, StopsAtTheCapInBreadthFirstOrder) {
    // A wide level: the root and its first 4095 children.
    std::vector<SnapshotEntry> wide{{1, 0, "host"}};
    // Pids 2 to 5001, so 5001 entries with the root. They are numbered in walk order, which makes
    // the last pid kept equal to the cap.
    for (std::uint32_t pid = 2; pid < 2 + 5000; ++pid) {
        wide.push_back({pid, 1, "child"});
    }
    const Pids w = walk(wide, 1);
    // Fatal on a mismatch, so front() and back() below are not reached with an empty result.
    ASSERT_EQ(w.size(), kMaxTreeSize);
    EXPECT_EQ(w.front(), 1u);
    EXPECT_EQ(w.back(), 4096u);

    // A deep chain, and one with the cap reached inside a level of two.
    std::vector<SnapshotEntry> chain{{1, 0, "host"}};
    // Each process is the parent of the next, so every level holds one process and the walk must
    // go 4096 levels deep before the cap stops it.
    for (std::uint32_t pid = 2; pid < 2 + 5000; ++pid) {
        chain.push_back({pid, pid - 1, "link"});
    }
    const Pids c = walk(chain, 1);
    ASSERT_EQ(c.size(), kMaxTreeSize);
    EXPECT_EQ(c.back(), 4096u);

    // 1 has children 2 and 3, and 4 sits below 2. A cap of 2 falls between the siblings, 3 leaves
    // out only the grandchild, 4 takes everything and 1 leaves the root alone.
    const std::vector<SnapshotEntry> small{{1, 0, "h"}, {2, 1, "a"}, {3, 1, "b"}, {4, 2, "c"}};
    EXPECT_THAT(walk(small, 1, 2), ElementsAre(1u, 2u));
    EXPECT_THAT(walk(small, 1, 3), ElementsAre(1u, 2u, 3u));
    EXPECT_THAT(walk(small, 1, 4), ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_THAT(walk(small, 1, 1), ElementsAre(1u));
}

// The boundary beside the test above: a tree as large as the cap must lose nothing, which an
// off-by-one in the limit would show.
TEST(CollectTree, ExactlyTheCapIsKeptWhole) {
    std::vector<SnapshotEntry> tree{{1, 0, "host"}};
    for (std::uint32_t pid = 2; pid <= kMaxTreeSize; ++pid) {
        // Halving the pid gives the parent: 2 and 3 go under 1, 4 and 5 under 2, 6 and 7 under 3.
        // Breadth-first order is therefore plain counting order, and expected is just 1 to 4096.
        tree.push_back({pid, pid / 2, "node"});  // a binary tree of exactly 4096
    }
    Pids expected(kMaxTreeSize);
    for (std::uint32_t i = 0; i < kMaxTreeSize; ++i) {
        expected[i] = i + 1;
    }
    EXPECT_EQ(walk(tree, 1), expected);
}

TEST(CollectTree, AProcessOlderThanItsParentIsAnOrphan) {
    // An orphan keeps the identifier of its dead parent, which a newer process may hold by
    // now: such a "child" started before its parent and is left out with its subtree.
    using Starts = std::map<std::uint32_t, std::uint64_t>;
    struct Case {
        const char* label;
        std::vector<SnapshotEntry> entries;
        Starts starts;  // a pid missing here has no known start time
        Pids expected;
        // How much earlier than its bound a process may have started and still count as a child.
        // Cases that leave it out get 0, where only an equal or later start will do.
        std::uint64_t slack = 0;
    };
    // 10 has children 11 and 12, 14 is under 11 and 13 under 12. With every link believed the walk
    // is 10, 11, 12, 14, 13: 14 precedes 13 because its parent comes first, though 13 is listed
    // earlier.
    const std::vector<SnapshotEntry> family{{10, 1, "host"},
                                            {11, 10, "child"},
                                            {12, 10, "stale"},
                                            {13, 12, "under stale"},
                                            {14, 11, "grandchild"}};
    // A process with no known start is kept and the bound from above it still holds: with 11
    // unknown, 14 is measured against the root's 100, so 50 is dropped and 101 kept. With a slack
    // of 30 and a parent started at 150, 120 is the earliest start kept and 119 is dropped.
    // Dropping a process hides its subtree, however young that is.
    const Case cases[] = {
        {"children started after the root are its children",
         family,
         {{10, 100}, {11, 150}, {12, 160}, {13, 170}, {14, 180}},
         {10, 11, 12, 14, 13}},
        {"one started before the root is an orphan, with all below it",
         family,
         {{10, 100}, {11, 150}, {12, 50}, {13, 170}, {14, 180}},
         {10, 11, 14}},
        {"the same one tick apart",
         family,
         {{10, 100}, {11, 150}, {12, 99}, {13, 170}, {14, 180}},
         {10, 11, 14}},
        {"started in the same tick as the parent: a child",
         family,
         {{10, 100}, {11, 100}, {12, 100}, {13, 100}, {14, 100}},
         {10, 11, 12, 14, 13}},
        {"deeper down: older than its parent, younger than the root",
         family,
         {{10, 100}, {11, 150}, {12, 160}, {13, 170}, {14, 120}},
         {10, 11, 12, 13}},
        {"the child's time unknown: the link is believed",
         family,
         {{10, 100}, {11, 150}, {13, 170}, {14, 180}},
         {10, 11, 12, 14, 13}},
        {"the parent's time unknown: the link is believed",
         family,
         {{11, 150}, {12, 50}, {13, 170}, {14, 180}},
         {10, 11, 12, 14, 13}},
        {"a child older than the root ends the walk there",
         family,
         {{10, 100}, {11, 50}, {12, 60}, {13, 170}, {14, 180}},
         {10}},
        {"the parent cannot be opened: its child is held to the grandparent",
         family,
         {{10, 100}, {12, 160}, {13, 170}, {14, 50}},
         {10, 11, 12, 13}},
        {"the parent cannot be opened, the child younger than the grandparent: a child",
         family,
         {{10, 100}, {12, 160}, {13, 170}, {14, 101}},
         {10, 11, 12, 14, 13}},
        {"the bound is the latest known ancestor, not the nearest",
         family,
         {{10, 100}, {11, 150}, {12, 160}, {13, 155}, {14, 180}},
         {10, 11, 12, 14}},
        {"the clock set back by the slack between parent and child: a child",
         family,
         {{10, 100}, {11, 150}, {12, 160}, {13, 170}, {14, 120}},
         {10, 11, 12, 14, 13},
         30},
        {"one tick more than the slack: an orphan",
         family,
         {{10, 100}, {11, 150}, {12, 160}, {13, 170}, {14, 119}},
         {10, 11, 12, 13},
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // No value means the start time could not be learned. The explicit std::optional gives
        // both branches of the conditional a common type, which nullopt and a bare integer lack.
        const StartTimeQuery start = [&](std::uint32_t pid) -> std::optional<std::uint64_t> {
            auto it = c.starts.find(pid);
            return it == c.starts.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(collect_tree(ProcessSnapshot(c.entries), 10, kMaxTreeSize, start, c.slack),
                  c.expected);
        // Without start times every link is believed, as before.
        EXPECT_EQ(walk(c.entries, 10).size(), c.entries.size());
    }
}

// Stands in for the system's usage query with its three outcomes: a value, no value, or an
// exception. A pid in both sets throws, since failing is checked first.
class FakeQuery {
  public:
    std::set<std::uint32_t> closed;   // cannot be opened
    std::set<std::uint32_t> failing;  // the query throws
    std::optional<ProcessUsage> operator()(std::uint32_t pid) const {
        if (failing.count(pid) != 0) {
            throw std::runtime_error("query failed");
        }
        if (closed.count(pid) != 0) {
            return std::nullopt;
        }
        // Both figures derive from the pid, so a record that got another process's usage would
        // show: 12 must yield 12000 and 24.
        return ProcessUsage{pid * 1000ull, pid * 2ull, std::nullopt};
    }
};

// The walk asks nothing about usage, so 11 and 14 are in its result and it is build_records that
// drops them. An exception from the query costs only that one process its record.
TEST(BuildRecords, OneRecordPerProcessThatOpensInWalkOrder) {
    const ProcessSnapshot snapshot({{10, 1, "host.exe"},
                                    {11, 10, "closed.exe"},
                                    {12, 10, ""},
                                    {13, 11, "grandchild of closed.exe"},
                                    {14, 10, "throws.exe"},
                                    {15, 14, "child of throws.exe"}});
    FakeQuery query;
    query.closed = {11};
    query.failing = {14};
    // std::cref passes the fake without copying its sets; it gives const access, so the call
    // operator has to be const.
    const std::vector<ProcessRecord> records =
        build_records(snapshot, collect_tree(snapshot, 10), std::cref(query));

    std::vector<std::uint32_t> pids;
    for (const ProcessRecord& r : records) {
        pids.push_back(r.pid);
    }
    // The closed process and the throwing one are missing; their children are not.
    EXPECT_THAT(pids, ElementsAre(10u, 12u, 13u, 15u));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], (ProcessRecord{10, 1, "host.exe", "", 10000, 20, {}}));
    EXPECT_EQ(records[1], (ProcessRecord{12, 10, "<unknown>", "", 12000, 24, {}}));
    // The parent is still given as 11, although 11 itself has no record.
    EXPECT_EQ(records[2], (ProcessRecord{13, 11, "grandchild of closed.exe", "", 13000, 26, {}}));
}

// The root leads the walk even when unlisted. If the query answers for it, it gets a record with
// parent 0 and the placeholder name.
TEST(BuildRecords, AProcessMissingFromTheSnapshotIsUnknown) {
    const ProcessSnapshot snapshot({{11, 10, "child"}});
    FakeQuery query;
    const std::vector<ProcessRecord> records =
        build_records(snapshot, collect_tree(snapshot, 10), std::cref(query));
    EXPECT_THAT(records, ElementsAre(ProcessRecord{10, 0, "<unknown>", "", 10000, 20, {}},
                                     ProcessRecord{11, 10, "child", "", 11000, 22, {}}));
}

// Name and parent must both come from the first entry, not be mixed from the two.
TEST(BuildRecords, TheFirstNameOfAPidListedTwiceWins) {
    const ProcessSnapshot snapshot({{10, 1, "host"}, {11, 10, "first"}, {11, 99, "second"}});
    FakeQuery query;
    const auto records = build_records(snapshot, collect_tree(snapshot, 10), std::cref(query));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].name, "first");
    EXPECT_EQ(records[1].ppid, 10u);
}

TEST(Arithmetic, ProcessorTimeAndWorkingSet) {
    struct TimeCase {
        std::uint64_t kernel, user, ms;
    };
    // Inputs are in units of 100 ns, 10'000 to the millisecond: 1'200'000'000 + 600'000'000 is
    // 1'800'000'000, or 180'000 ms. In the last case the sum is 2^63, which still fits in 64 bits.
    const TimeCase times[] = {
        {0, 0, 0},
        {9'999, 0, 0},                          // just under a millisecond
        {5'000, 5'000, 1},                      // the sum counts, not each part
        {1'200'000'000, 600'000'000, 180'000},  // 3 minutes
        {0, 1'799'999'999, 179'999},            // rounded down
        {(1ull << 62), (1ull << 62), (1ull << 63) / 10'000},
    };
    for (const TimeCase& t : times) {
        SCOPED_TRACE(testing::Message() << t.kernel << " + " << t.user);
        EXPECT_EQ(cpu_time_ms_from_100ns(t.kernel, t.user), t.ms);
    }

    struct TickCase {
        std::uint64_t ticks, hz, ms;
    };
    // Milliseconds are ticks times 1000 over the rate, rounded down: 7 ticks at 3 Hz are 2333. A
    // rate of 0 gives 0 instead of a division by zero.
    const TickCase ticks[] = {
        {0, 100, 0},  {18'000, 100, 180'000},
        {1, 100, 10}, {7, 3, 2333},
        {1, 1000, 1}, {999, 1000, 999},
        {5, 0, 0},    {UINT64_MAX, 100, UINT64_MAX / 100 * 1000 + UINT64_MAX % 100 * 10},
    };
    for (const TickCase& t : ticks) {
        SCOPED_TRACE(testing::Message() << t.ticks << " ticks at " << t.hz << " Hz");
        EXPECT_EQ(cpu_time_ms_from_ticks(t.ticks, t.hz), t.ms);
    }

    struct SizeCase {
        std::uint64_t bytes, mib;
    };
    // Whole MiB, rounded down: 2'097'151 is one byte short of 2 MiB and counts as 1.
    const SizeCase sizes[] = {
        {0, 0},
        {1'048'575, 0},
        {1'048'576, 1},
        {1'572'863, 1},
        {2'097'151, 1},
        {2'097'152, 2},
        {UINT64_MAX, UINT64_MAX >> 20},
    };
    for (const SizeCase& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.bytes << " bytes");
        EXPECT_EQ(working_set_mib(s.bytes), s.mib);
    }
}

}  // namespace
}  // namespace orvane::proclist
