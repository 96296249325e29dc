// The /proc texts the Linux scanner reads, with the command names that trip naive parsers.
#include "proc_stat.hpp"

#include <gtest/gtest.h>

namespace orvane::proclist {
namespace {

// A stat line as Linux 6 writes it, with the fields the scanner reads marked: ppid 4,
// utime 14, stime 15, starttime 22, rss 24.
std::string stat_line(const std::string& pid, const std::string& comm) {
    // Neighbouring fields differ where it matters: ppid is 4242 but the next two are 4243, and
    // utime and stime are 1234 and 567, so an index that is off by one shows up as a wrong value.
    return pid + " (" + comm +
           ") S 4242 4243 4243 0 -1 4194560 1337 0 0 0 1234 567 0 0 20 0 11 0 98765 "
           "1166016512 8910 18446744073709551615 1 1 0 0 0 0 0 16781312 134235650 0 0 0 17 1 0 "
           "0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ParseProcStat, ReadsTheFieldsAroundAnyCommandName) {
    // "x) S 1 (y" imitates the end of the name and the fields behind it; stopping at the first ")"
    // would read ppid as 1. The empty name checks that "()" gives an empty string and not a
    // refusal.
    const char* names[] = {"node", "", "a b", "x) S 1 (y", ")", "(", "))", "tab\there"};
    for (const char* comm : names) {
        SCOPED_TRACE(comm);
        const auto st = parse_proc_stat(stat_line("31337", comm));
        // An assertion rather than an expectation, since the lines below dereference the optional.
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->pid, 31337u);
        EXPECT_EQ(st->comm, comm);
        EXPECT_EQ(st->ppid, 4242u);
        EXPECT_EQ(st->utime_ticks, 1234u);
        EXPECT_EQ(st->stime_ticks, 567u);
        EXPECT_EQ(st->start_ticks, 98765u);
        EXPECT_EQ(st->rss_pages, 8910u);
    }
}

TEST(ParseProcStat, RefusesWhatIsNotAStatLine) {
    const std::string good = stat_line("1", "init");
    // Most rows spoil one thing in an otherwise complete line: a pid that is no number, a word for
    // ppid, a minus sign on an unsigned field. 4294967296 is 2^32, one more than a 32-bit pid can
    // hold. The last row cuts the good line just before rss, leaving 21 fields where 22 are
    // needed.
    const std::string cases[] = {
        "",
        "1 init S 0",
        "(init) S 0 1 1 0 -1",
        "x (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 5 100 200",
        "1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 5 100",  // no rss
        "1 (init) S zero 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 5 100 200",
        "1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 -1 2 0 0 20 0 1 0 5 100 200",
        "1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 -5 100 200",  // start time
        "4294967296 (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 5 100 200",
        good.substr(0, good.find(" 8910")),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_proc_stat(text).has_value());
    }
    // The near-miss that passes: the shortest line that still has rss.
    EXPECT_TRUE(
        parse_proc_stat("1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 5 100 200"));
}

TEST(ParseProcStat, ANegativeResidentSizeCountsAsNone) {
    // The final -1 sits at index 21, the rss position. The line must still parse, so that such a
    // process keeps its parent and times.
    const auto st = parse_proc_stat("5 (z) Z 1 1 1 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 5 0 -1");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->rss_pages, 0u);
}

TEST(ExeFileName, TakesTheLastPathElement) {
    struct Case {
        const char* target;
        const char* name;
    };
    // One suffix is removed per call, so a file whose real name ends in " (deleted)" keeps its
    // own. "/tmp/ (deleted)" loses the suffix and then everything up to the slash, which leaves an
    // empty name; process_name falls back to the kernel's command name in that case.
    const Case cases[] = {
        {"/usr/bin/node", "node"},
        {"/opt/a very long executable name indeed", "a very long executable name indeed"},
        {"/tmp/old-node (deleted)", "old-node"},
        {"/tmp/x (deleted) (deleted)", "x (deleted)"},
        {"/tmp/ (deleted)", ""},
        {" (deleted)", " (deleted)"},
        {"/usr/bin/deleted)", "deleted)"},
        {"node", "node"},
        {"/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(exe_file_name(c.target), c.name);
    }
}

}  // namespace
}  // namespace orvane::proclist
