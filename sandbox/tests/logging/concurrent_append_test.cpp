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
#include "log/decision_log.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace sbx::net {
namespace {

namespace fs = std::filesystem;

constexpr int kRecordsPerWriter = 10000;
constexpr const char* kPathVar = "SBX_TEST_APPEND_PATH";
constexpr const char* kTagVar = "SBX_TEST_APPEND_TAG";

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// Starts this test binary running only the writer; returns a handle to wait on, or -1.
std::intptr_t spawn_writer() {
    const char* filter = "--gtest_filter=ConcurrentAppendHelper.Writer";
#ifdef _WIN32
    // The C runtime's full path of this program (ASCII build paths only).
    const char* self = _pgmptr;
    if (self == nullptr) {
        return -1;
    }
    std::string quoted = "\"" + std::string(self) + "\"";
    const char* argv[] = {quoted.c_str(), filter, nullptr};
    return _spawnv(_P_NOWAIT, self, argv);
#else
    char self[] = "/proc/self/exe";
    std::string arg(filter);
    char* argv[] = {self, arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    return pid;
#endif
}

int wait_writer(std::intptr_t h) {
#ifdef _WIN32
    int status = -1;
    if (_cwait(&status, h, _WAIT_CHILD) == -1) {
        return -1;
    }
    return status;
#else
    int status = 0;
    while (waitpid(static_cast<pid_t>(h), &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST(ConcurrentAppendHelper, Writer) {
    const char* path = std::getenv(kPathVar);
    const char* tag = std::getenv(kTagVar);
    if (path == nullptr || *path == '\0' || tag == nullptr) {
        GTEST_SKIP() << "runs only as the child of ConcurrentAppend";
    }
    auto log = open_decision_log("sbx-append", std::string(path));
    std::vector<IpAddress> addrs{*parse_ip_literal("127.0.0.1"), *parse_ip_literal("::1")};
    PolicyDecision d{true, DecisionReason::AllowList, std::string("*.example.com")};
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

    set_env(kPathVar, path);
    set_env(kTagVar, "a");
    std::intptr_t first = spawn_writer();
    set_env(kTagVar, "b");
    std::intptr_t second = spawn_writer();
    unset_env(kPathVar);
    unset_env(kTagVar);
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    EXPECT_EQ(wait_writer(first), 0);
    EXPECT_EQ(wait_writer(second), 0);

    auto content = platform::read_file(path);
    ASSERT_TRUE(content.ok()) << content.error();
    std::map<std::string, std::set<std::string>> hosts_by_pid;
    std::size_t records = 0;
    std::size_t switches = 0;
    std::string last_pid;
    std::string_view rest = *content;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        ASSERT_NE(nl, std::string_view::npos) << "the file ends inside a record";
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto doc = json::Document::parse(line);
        ASSERT_TRUE(doc.ok()) << "record " << records << " is not JSON: " << line;
        const auto& m = doc->root().members;
        ASSERT_EQ(m.size(), 14u) << line;
        ASSERT_EQ(m[2].first, "pid");
        ASSERT_EQ(m[5].first, "host");
        std::string pid = std::to_string(m[2].second.uint_value);
        switches += (!last_pid.empty() && pid != last_pid) ? 1 : 0;
        last_pid = pid;
        hosts_by_pid[pid].insert(m[5].second.string);
        ++records;
    }
    EXPECT_EQ(records, 2u * kRecordsPerWriter);
    ASSERT_EQ(hosts_by_pid.size(), 2u);
    for (const auto& [pid, hosts] : hosts_by_pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kRecordsPerWriter));
        std::string tag = hosts.begin()->substr(0, 1);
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
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i) {
                    if (i % 2 == 0) {
                        record_debug(*log, "thread " + std::to_string(t) + " " +
                                               std::string(static_cast<std::size_t>(i), 'x'));
                    } else {
                        record_decision(*log, "socks5", "t" + std::to_string(t), 1080, {},
                                        {false, DecisionReason::DefaultDeny, std::nullopt});
                    }
                }
            });
        }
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
    EXPECT_EQ(records, kThreads * kEach);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sbx::net
