// Two processes append to one decision log at once: every record must arrive whole.
// The test binary re-runs itself as the writer (ConcurrentAppendHelper.Writer).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/env/child_environment.hpp"
#include "core/env/command_line.hpp"
#include "core/env/environment_block.hpp"
#include "launcher/host_conventions.hpp"
#include "log/decision_log.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

namespace sbx::log {
namespace {

namespace fs = std::filesystem;

// Large enough for two processes to overlap in time; together they must leave 20000 records.
constexpr int kRecordsPerWriter = 10000;
// These two variables are how the parent test reaches the writer. An ordinary run of the binary
// lacks them, and the writer test then skips itself.
constexpr const char* kPathVar = "SBX_TEST_APPEND_PATH";
constexpr const char* kTagVar = "SBX_TEST_APPEND_TAG";

// Starts this test binary running only the writer, with the path and tag in its environment;
// GoogleTest writes its report to report_path.
Result<platform::Helper> spawn_writer(const std::string& path, const std::string& tag,
                                      const std::string& report_path) {
    Result<std::string> self = platform::own_executable_path();
    if (!self) {
        return fail(self.error());
    }
    platform::HelperSpawn spawn;
    spawn.executable = *self;
    spawn.arguments = {"--gtest_filter=ConcurrentAppendHelper.Writer",
                       "--gtest_output=json:" + report_path};
    // Arguments and environment are both handed over in two forms, as a list and as one joined
    // text. The two forms have to come from the same values, or the writer would behave
    // differently depending on which one the platform uses.
    spawn.command_line =
        core::quote_argument(*self) + " " + core::build_command_line(spawn.arguments);
    // The child starts from this process's own environment, so it keeps what the binary needs to
    // run; the path and the tag are then set on top.
    core::ChildEnvironment env =
        core::parse_environment_entries(platform::own_environment(), launcher::native_host().env);
    core::set(env, kPathVar, path);
    core::set(env, kTagVar, tag);
    spawn.environment = core::block_entries(env);
    spawn.environment_block = core::build_environment_block(env);
    return platform::spawn_helper(spawn);
}

// Waits for the writer to end (its output closes with it), then gives GoogleTest's report.
std::string writer_report(Result<platform::Helper>& writer, const std::string& report_path) {
    // The lines are thrown away. Reading them also drains the output, so a writer that prints a
    // lot does not stall on a full pipe. An error or an empty result ends the wait, and a writer
    // that did not start skips it.
    while (writer && writer->output) {
        Result<std::string> line = writer->output->read_line(4096);
        if (!line || line->empty()) {
            break;
        }
    }
    Result<std::string> report = platform::read_file(report_path);
    // A missing report is returned as text: the caller's searches then fail and print the reason.
    return report ? *report : "no report: " + report.error();
}

// Not a check in itself but the body of the child process. Its verdict reaches the parent through
// GoogleTest's report file.
TEST(ConcurrentAppendHelper, Writer) {
    const char* path = std::getenv(kPathVar);
    const char* tag = std::getenv(kTagVar);
    if (path == nullptr || *path == '\0' || tag == nullptr) {
        GTEST_SKIP() << "runs only as the child of ConcurrentAppend";
    }
    auto log = open_decision_log("sbx-append", std::string(path));
    std::vector<core::IpAddress> addrs{*core::parse_ip_literal("127.0.0.1"),
                                       *core::parse_ip_literal("::1")};
    core::PolicyDecision d{true, core::DecisionReason::AllowList, std::string("*.example.com")};
    // Tag and index make the host name unique, from a-0.example.com to a-9999.example.com, so the
    // parent can tell a lost record from a repeated one.
    for (int i = 0; i < kRecordsPerWriter; ++i) {
        record_decision(*log, "connect",
                        std::string(tag) + "-" + std::to_string(i) + ".example.com", 443, addrs, d);
    }
}

TEST(ConcurrentAppend, TwoProcessesLoseAndTearNothing) {
    fs::path dir =
        fs::temp_directory_path() / ("sbx-append-" + std::to_string(platform::current_pid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = (dir / "decisions.jsonl").string();

    // Both children are the same binary, so with one shared name the second report would overwrite
    // the first.
    const std::string reports[] = {(dir / "a.json").string(), (dir / "b.json").string()};
    // Both writers are started before either is waited for; waiting in between would run them one
    // after the other and test no overlap.
    Result<platform::Helper> first = spawn_writer(path, "a", reports[0]);
    Result<platform::Helper> second = spawn_writer(path, "b", reports[1]);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    for (auto [writer, report_path] :
         {std::pair{&first, reports[0]}, std::pair{&second, reports[1]}}) {
        // The writer ran to its end and passed.
        const std::string report = writer_report(*writer, report_path);
        // GoogleTest reports a skipped test with zero failures too, so the failure count alone
        // would accept a writer that never saw its variables. The result COMPLETED rules that out.
        EXPECT_NE(report.find("\"result\": \"COMPLETED\""), std::string::npos) << report;
        EXPECT_NE(report.find("\"failures\": 0,"), std::string::npos) << report;
    }

    auto content = platform::read_file(path);
    ASSERT_TRUE(content.ok()) << content.error();
    std::map<std::string, std::set<std::string>> hosts_by_pid;
    std::size_t records = 0;
    std::size_t switches = 0;
    std::string last_pid;
    std::string_view rest = *content;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        // A record ends with a newline, so a tail without one means the last write was cut short.
        ASSERT_NE(nl, std::string_view::npos) << "the file ends inside a record";
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto doc = json::Document::parse(line);
        ASSERT_TRUE(doc.ok()) << "record " << records << " is not JSON: " << line;
        const auto& m = doc->root().members;
        // The count is asserted before any indexing, which keeps the accesses to members 2 and 5
        // in range. The position of the keys is part of what is checked.
        ASSERT_EQ(m.size(), 14u) << line;
        ASSERT_EQ(m[2].first, "pid");
        ASSERT_EQ(m[5].first, "host");
        std::string pid = std::to_string(m[2].second.uint_value);
        // Counts the places where the process id changes from one record to the next; the first
        // record has no predecessor and adds nothing.
        switches += (!last_pid.empty() && pid != last_pid) ? 1 : 0;
        last_pid = pid;
        // The set swallows repeated hosts. A total of 20000 records and 10000 different hosts per
        // process therefore show together that nothing was lost or written twice.
        hosts_by_pid[pid].insert(m[5].second.string);
        ++records;
    }
    EXPECT_EQ(records, 2u * kRecordsPerWriter);
    ASSERT_EQ(hosts_by_pid.size(), 2u);
    for (const auto& [pid, hosts] : hosts_by_pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kRecordsPerWriter));
        // Which process got which tag is not known here, so it is read from the first character of
        // a host: a-0.example.com gives a.
        std::string tag = hosts.begin()->substr(0, 1);
        // A sample of 11 indices, 0, 997 and on to 9970, confirms the form of the names; the set's
        // size has already covered the number.
        for (int i = 0; i < kRecordsPerWriter; i += 997) {
            EXPECT_TRUE(hosts.count(tag + "-" + std::to_string(i) + ".example.com")) << i;
        }
    }
    // How much the two writers overlapped, for the record; the count depends on timing.
    RecordProperty("writer_switches", static_cast<int>(switches));
    std::printf("writer switches between consecutive records: %zu\n", switches);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The same question inside one process: four threads write through a single log object, so its own
// handling of simultaneous calls is tested rather than the system's between processes.
TEST(ConcurrentAppend, ThreadsOfOneProcessShareALog) {
    fs::path dir =
        fs::temp_directory_path() / ("sbx-threads-" + std::to_string(platform::current_pid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = (dir / "decisions.jsonl").string();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    {
        auto log = open_decision_log("sbx-threads", path);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The log is captured by reference because the threads share it, the number t by value
            // because the loop goes on changing it.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Two kinds of record alternate, and the debug text grows from 0 to 498
                    // characters, so records of very different length meet.
                    if (i % 2 == 0) {
                        record_debug(*log, "thread " + std::to_string(t) + " " +
                                               std::string(static_cast<std::size_t>(i), 'x'));
                    } else {
                        record_decision(*log, "socks5", "t" + std::to_string(t), 1080, {},
                                        {false, core::DecisionReason::DefaultDeny, std::nullopt});
                    }
                }
            });
        }
        // The threads hold a reference to log, so they have to end before the enclosing scope
        // destroys it. The file is read after that.
        for (auto& th : threads) {
            th.join();
        }
    }
    auto content = platform::read_file(path);
    ASSERT_TRUE(content.ok()) << content.error();
    std::string_view rest = *content;
    int records = 0;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        ASSERT_NE(nl, std::string_view::npos);
        auto doc = json::Document::parse(rest.substr(0, nl));
        ASSERT_TRUE(doc.ok()) << rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        ++records;
    }
    // Four threads with 500 records each make 2000 lines. Two records run together would fail to
    // parse, and a lost one would lower the count.
    EXPECT_EQ(records, kThreads * kEach);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sbx::log
