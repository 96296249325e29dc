// The Linux side of the scanner against the real system.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "system.hpp"

namespace orvane::proclist {
namespace {

// Linux reads a process's usage with its snapshot entry; the query then only checks that the
// process is still there, so one that has ended since the snapshot is still left out.
TEST(SystemSnapshot, AProcessThatEndsAfterTheSnapshotIsLeftOut) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto entries = take_system_snapshot();
    ASSERT_TRUE(entries.has_value());
    const SnapshotEntry* seen = nullptr;
    for (const SnapshotEntry& e : *entries) {
        if (e.pid == static_cast<std::uint32_t>(child)) {
            seen = &e;
        }
    }
    ASSERT_NE(seen, nullptr);
    ASSERT_TRUE(seen->usage.has_value());
    const std::optional<ProcessUsage> live = query_process_usage(seen->pid, seen);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->start_time, query_process_usage(seen->pid, nullptr)->start_time);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(query_process_usage(seen->pid, seen).has_value());
    EXPECT_FALSE(query_process_usage(seen->pid, nullptr).has_value());
}

}  // namespace
}  // namespace orvane::proclist
