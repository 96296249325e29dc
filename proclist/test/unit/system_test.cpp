// The scanner against the real system: this test program is the root of the tree.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "scan.hpp"
#include "system.hpp"

namespace orvane::proclist {
namespace {

TEST(SystemSnapshot, ListsThisProcessUnderItsOwnName) {
    const auto entries = take_system_snapshot();
    ASSERT_TRUE(entries.has_value());
    const std::uint32_t self = current_process_id();
    int found = 0;
    for (const SnapshotEntry& e : *entries) {
        EXPECT_NE(e.pid, 0u);
        if (e.pid == self) {
            ++found;
            EXPECT_EQ(e.name.rfind("test_proclist", 0), 0u) << e.name;
            EXPECT_NE(e.ppid, self);
        }
    }
    EXPECT_EQ(found, 1);
}

TEST(SystemSnapshot, ThisProcessStartedAfterItsParent) {
    const auto entries = take_system_snapshot();
    ASSERT_TRUE(entries.has_value());
    const std::uint32_t self = current_process_id();
    std::uint32_t parent = 0;
    for (const SnapshotEntry& e : *entries) {
        if (e.pid == self) {
            parent = e.ppid;
        }
    }
    const std::optional<ProcessUsage> me = query_process_usage(self, nullptr);
    ASSERT_TRUE(me.has_value());
    ASSERT_TRUE(me->start_time.has_value());
    EXPECT_GT(*me->start_time, 0u);
    // The parent (the test runner) may not be ours to open; when it is, it is older.
    const std::optional<ProcessUsage> up = query_process_usage(parent, nullptr);
    if (up && up->start_time) {
        EXPECT_LE(*up->start_time, *me->start_time);
    }
}

TEST(ScanProcessTree, StartsWithThisProcess) {
    const std::uint32_t self = current_process_id();
    const std::vector<ProcessRecord> records = scan_process_tree(self);
    ASSERT_FALSE(records.empty());
    const ProcessRecord& me = records.front();
    EXPECT_EQ(me.pid, self);
    EXPECT_EQ(me.name.rfind("test_proclist", 0), 0u) << me.name;
    EXPECT_GE(me.working_set_mib, 1u);  // a running gtest program holds more than a MiB
    EXPECT_EQ(me.reserved_text, "");
    EXPECT_TRUE(me.reserved_list.empty());
}

TEST(ScanProcessTree, AnIdentifierOfNoProcessGivesNothing) {
    // Identifiers are multiples of 4 on Windows and below 2^22 on Linux.
    EXPECT_TRUE(scan_process_tree(0xFFFFFFF1u).empty());
}

TEST(ScanProcessTree, ConcurrentScansEachSeeThisProcessFirst) {
    const std::uint32_t self = current_process_id();
    std::vector<std::future<std::vector<ProcessRecord>>> scans;
    for (int i = 0; i < 8; ++i) {
        scans.push_back(std::async(std::launch::async, [self] { return scan_process_tree(self); }));
    }
    for (auto& scan : scans) {
        const std::vector<ProcessRecord> records = scan.get();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().pid, self);
    }
}

}  // namespace
}  // namespace orvane::proclist
