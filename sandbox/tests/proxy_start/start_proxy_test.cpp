// start_proxy against stand-in proxies: this test program started again, told by an
// environment variable what to do before GoogleTest's main runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/env/child_environment.hpp"
#include "core/env/command_line.hpp"
#include "core/env/environment_block.hpp"
#include "launcher/host_conventions.hpp"
#include "log/decision_log.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/testing/command_words.hpp"
#include "platform/testing/probe.hpp"
#include "proxy/process/proxy_start.hpp"

namespace sbx::proxy {
namespace {

constexpr const char* kModeVar = "SBX_TEST_FAKE_PROXY";

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

void pause_briefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A plain HTTP client for the end-to-end tests under Wine, where no Windows curl exists:
// GET url through the proxy that http_proxy names; prints the body, a line feed and the
// status code, as curl -s -w "\n%{http_code}" does.
int fetch_through_proxy(const std::string& url) {
    std::string proxy = platform::get_env("http_proxy").value_or("");
    const std::string prefix = "http://127.0.0.1:";
    if (!proxy.starts_with(prefix)) {
        platform::write_stdout("no proxy\n");
        return 2;
    }
    const int port = std::stoi(proxy.substr(prefix.size()));
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (ec) {
        platform::write_stdout("connect failed\n");
        return 3;
    }
    std::string host = url.substr(7, url.find('/', 7) - 7);
    std::string request =
        "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(request), ec);
    std::string response;
    asio::read(s, asio::dynamic_buffer(response), ec);  // to the end of the stream
    size_t head_end = response.find("\r\n\r\n");
    if (response.size() < 12 || head_end == std::string::npos) {
        platform::write_stdout("bad response\n");
        return 4;
    }
    platform::write_stdout(response.substr(head_end + 4) + "\n" + response.substr(9, 3));
    return 0;
}

// The stand-in proxy: runs instead of the tests when the mode variable is set.
[[noreturn]] void act_as_fake_proxy(const std::string& mode) {
    if (mode.starts_with("hex:")) {
        platform::write_stdout(unhex(mode.substr(4)));
    } else if (mode.starts_with("fetch:")) {
        std::_Exit(fetch_through_proxy(mode.substr(6)));
    } else if (mode.starts_with("hold:")) {
        // A long-running command for the end-to-end tests: records the proxy it was given,
        // then runs until the test removes that record (bounded in case it never does).
        const std::string info = mode.substr(5);
        if (FILE* f = std::fopen(info.c_str(), "wb")) {
            std::fprintf(f, "%s %u\n", platform::get_env("HTTP_PROXY").value_or("-").c_str(),
                         static_cast<unsigned>(platform::current_pid()));
            std::fclose(f);
        }
        for (int i = 0; i < 600 && platform::read_file(info); ++i) {
            pause_briefly();
        }
    } else if (mode == "args") {
        // The words this process was started with, after its own name, one a line, as the
        // system split them (CommandLineToArgvW on Windows).
        std::string out;
        auto args = platform::own_arguments();
        for (size_t i = 1; i < args.size(); ++i) {
            out += args[i] + "\n";
        }
        platform::write_stdout(out);
    } else if (mode.starts_with("args:")) {
        // A program a batch file hands %* on to: writes the words it received, each ended by
        // a NUL, as the system split its command line.
        std::string out;
        std::vector<std::string> args = platform::own_arguments();
        for (size_t i = 1; i < args.size(); ++i) {
            out += args[i];
            out += '\0';
        }
        if (FILE* f = std::fopen(mode.substr(5).c_str(), "wb")) {
            std::fwrite(out.data(), 1, out.size(), f);
            std::fclose(f);
        }
    } else if (mode.starts_with("path-prefix:")) {
        // "path-prefix:{hex}": runs the words it was given with {hex} (WTF-8, so that it can
        // hold an unpaired surrogate, which no shell of a test can write) in front of its
        // PATH, and ends with their exit status. The words are WTF-8 too, so that a test can
        // hand them on with such a surrogate. What it runs gets SBX_TEST_THEN as its mode.
        if (auto then = platform::get_env("SBX_TEST_THEN")) {
            platform::set_env(kModeVar, *then);
        } else {
            platform::unset_env(kModeVar);
        }
        platform::set_env("PATH",
                          unhex(mode.substr(12)) + platform::get_env_raw("PATH").value_or(""));
        std::vector<std::string> args = platform::own_arguments();
        platform::ChildLaunch launch;
        for (auto word = args.begin() + 1; word != args.end(); ++word) {
            launch.words.push_back(word->starts_with("hex:") ? unhex(word->substr(4)) : *word);
        }
        launch.command_line = core::build_command_line(launch.words);
        const auto& host = launcher::native_host().env;
        auto env = core::parse_environment_entries(platform::own_environment(), host);
        launch.environment = core::block_entries(env);
        launch.environment_block = core::build_environment_block(env);
        launch.working_directory = ".";
        auto status = platform::run_child(launch);
        std::_Exit(status ? *status : 125);
    } else if (mode == "claim-proxy-port") {
        // Another program that wants what the command sends to its HTTP proxy: binds that
        // port as Windows lets a second socket share one (SO_REUSEADDR) and listens, then
        // connects there. Says what it could do, and where the proxy pointed.
        const std::string proxy = platform::get_env("HTTP_PROXY").value_or("");
        const std::string prefix = "http://127.0.0.1:";
        const auto port = static_cast<unsigned short>(
            proxy.starts_with(prefix) ? std::stoi(proxy.substr(prefix.size())) : 0);
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        asio::io_context io;
        asio::ip::tcp::acceptor claim(io);
        boost::system::error_code ec;
        claim.open(at.protocol(), ec);
        claim.set_option(asio::socket_base::reuse_address(true), ec);
        claim.bind(at, ec);
        if (!ec) {
            claim.listen(5, ec);
        }
        asio::ip::tcp::socket client(io);
        boost::system::error_code connect_ec;
        client.connect(at, connect_ec);
        platform::write_stdout(std::string(port == 9   ? "port 9"
                                           : port == 0 ? "no port"
                                                       : "port P") +
                               (ec ? ", bind refused" : ", claimed") +
                               (connect_ec ? ", connect refused\n" : ", connected\n"));
    } else if (mode.starts_with("open:")) {
        // "open:{r|rd}:{path}": holds the file open sharing read and write, and with "rd"
        // delete too, as a host or a scanner may on Windows; says so in {path}.held and lets
        // go when the test removes that (bounded in case it never does).
        const std::string rest = mode.substr(5);
        const std::string flags = rest.substr(0, rest.find(':'));
        const std::string path = rest.substr(rest.find(':') + 1);
        std::unique_ptr<platform::Hold> held_file = platform::hold_file(path, flags == "rd");
        const std::string held = path + ".held";
        if (FILE* f = std::fopen(held.c_str(), "wb")) {
            std::fputs(held_file ? "held" : "failed", f);
            std::fclose(f);
        }
        for (int i = 0; i < 600 && platform::read_file(held); ++i) {
            pause_briefly();
        }
    } else if (mode.starts_with("gate:")) {
        // Answers "OK 5 6" once the test has made the gate file; without it, ends without a
        // word (bounded).
        const std::string gate = mode.substr(5);
        for (int i = 0; i < 600; ++i) {
            if (platform::read_file(gate)) {
                platform::write_stdout("OK 5 6\n");
                break;
            }
            pause_briefly();
        }
    } else if (mode.starts_with("err-then:")) {
        // Reports a failure, then takes its time to finish: writes the file named after the
        // colon, as a proxy writes its diagnostic after the handshake line.
        platform::write_stdout("ERR late\n");
        for (int i = 0; i < 3; ++i) {
            pause_briefly();
        }
        if (FILE* f = std::fopen(mode.substr(9).c_str(), "wb")) {
            std::fclose(f);
        }
    } else if (mode == "err-silent") {
        // Reports a failure and never ends (bounded in case it is not ended).
        platform::write_stdout("ERR stuck\n");
        for (int i = 0; i < 600; ++i) {
            pause_briefly();
        }
    } else if (mode == "silent") {
        auto pid_file = platform::get_env("SBX_TEST_PID_FILE");
        FILE* f = pid_file ? std::fopen(pid_file->c_str(), "wb") : nullptr;
        if (f != nullptr) {
            std::fprintf(f, "%u", static_cast<unsigned>(platform::current_pid()));
            std::fclose(f);
        }
        // Never answers; ended by the parent (bounded in case it is not).
        for (int i = 0; i < 600; ++i) {
            pause_briefly();
        }
    } else if (mode == "check") {
        std::vector<std::string> args = platform::own_arguments();
        std::string problem;
        std::vector<std::string> expected{
            "--run-proxy", "--policy-json",
            platform::get_env("SBX_TEST_EXPECT_POLICY").value_or("?")};
        if (args.size() != 4 ||
            std::vector<std::string>(args.begin() + 1, args.end()) != expected) {
            problem += "args ";
        }
        if (platform::get_env("ORVANE_SANDBOX_SESSION_ID") !=
            platform::get_env("SBX_TEST_EXPECT_SESSION")) {
            problem += "session ";
        }
        if (std::getchar() != EOF) {
            problem += "stdin ";
        }
        // The block came ordered as the system keeps blocks, each name once (on Windows,
        // whatever its case): ordering our own variables again with the same builder changes
        // nothing. (Wine moves the system variables it manages, such as SystemDrive, to the
        // end of a new process's block, so only ours are compared.)
        std::vector<std::string> ours;
        for (const std::string& entry : platform::own_environment()) {
            std::string upper = entry.substr(0, entry.find('=', 1));
            for (char& ch : upper) {
                ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
            }
            if (upper.starts_with("SBX_TEST_") || upper == "ORVANE_SANDBOX_SESSION_ID" ||
                upper == "ZZ_LAST") {
                ours.push_back(entry);
            }
        }
        if (core::block_entries(
                core::parse_environment_entries(ours, launcher::native_host().env)) != ours) {
            problem += "environment-order ";
        }
        platform::write_stderr("fake proxy on stderr\n");
        platform::write_stdout(problem.empty() ? "OK 1 2\n" : "ERR " + problem + "\n");
    }
    // "exit" and everything else: end without a word.
    std::_Exit(0);
}

const bool kIsFake = [] {
    if (auto mode = platform::get_env(kModeVar)) {
        act_as_fake_proxy(*mode);
    }
    return false;
}();

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string temp_name(const std::string& stem) {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / (stem + std::to_string(rd()))).string();
}

// The stand-in's identifier, once it has written it (bounded).
std::optional<std::uint32_t> wait_for_pid(const std::string& pid_file) {
    for (int i = 0; i < 100; ++i) {
        if (auto text = platform::read_file(pid_file); text && !text->empty()) {
            std::remove(pid_file.c_str());
            return static_cast<std::uint32_t>(std::stoul(*text));
        }
        pause_briefly();
    }
    return std::nullopt;
}

// Terminated (and on POSIX reaped: the identifier is gone).
void expect_ended(std::uint32_t pid) {
    EXPECT_TRUE(platform::process_ended(pid, std::chrono::seconds(5)));
}

class StartProxyTest : public ::testing::Test {
  protected:
    void TearDown() override { platform::set_env(kModeVar, ""); }
    Result<std::unique_ptr<ProxyProcess>, ProxyError> start(
        const std::string& mode, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        platform::set_env(kModeVar, mode);
        auto exe = platform::own_executable_path();
        EXPECT_TRUE(exe);
        auto r = detail::start_proxy_with(*exe, "{}", "sbx-1-2", deadline);
        platform::set_env(kModeVar, "");
        return r;
    }
};

TEST_F(StartProxyTest, HandshakeLinesFromARealProcess) {
    struct Case {
        std::string output;
        std::optional<core::ProxyPorts> ports;
        const char* error;
    } cases[] = {
        {"OK 50123 50124\n", core::ProxyPorts{50123, 50124}, nullptr},
        {"  OK 50123\n", core::ProxyPorts{50123, 0}, nullptr},
        {"OK 1 2\ntrailing junk", core::ProxyPorts{1, 2}, nullptr},
        {"OK 3 4", core::ProxyPorts{3, 4}, nullptr},  // ended by the end of the stream
        {"ERR proxy_policy_error__x\n", std::nullopt, "proxy_policy_error__x"},
        {"OK 70000 1\n", std::nullopt, "number too large to fit in target type"},
        {"\xff\xfe\n", std::nullopt, "stream did not contain valid UTF-8"},
        {"hello\n", std::nullopt, "proxy startup handshake failed"},
        {"", std::nullopt, "proxy startup handshake failed"},  // exits without a word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto r = start(c.output.empty() ? "exit" : "hex:" + hex(c.output));
        if (c.ports) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ((*r)->ports(), *c.ports);
            (*r)->terminate();
            (*r)->terminate();  // an ended process counts as terminated
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), std::string("proxy startup failed: ") + c.error);
        }
    }
}

TEST_F(StartProxyTest, ArgumentsSessionAndStandardInputReachTheProxy) {
    // Quotes, spaces, backslashes and a trailing backslash survive the command line.
    const std::string policy = R"({"allow":["a b","x\"y"],"deny":["C:\\dir\\"]} \)";
    platform::set_env("SBX_TEST_EXPECT_POLICY", policy);
    platform::set_env("SBX_TEST_EXPECT_SESSION", "sbx-77-1718040000123");
    // On Windows this is the session variable under another spelling, which the proxy
    // receives once, with the new value; on POSIX a variable of its own, passed on as it is.
    platform::set_env("orvane_sandbox_session_id", "stale");
    // Sorts after every upper-case name but is not the last in byte order.
    platform::set_env("zz_last", "1");
    platform::set_env(kModeVar, "check");
    auto exe = platform::own_executable_path();
    ASSERT_TRUE(exe);
    auto r =
        detail::start_proxy_with(*exe, policy, "sbx-77-1718040000123", std::chrono::seconds(5));
    platform::set_env(kModeVar, "");
    platform::unset_env("orvane_sandbox_session_id");
    platform::unset_env("zz_last");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)->ports(), (core::ProxyPorts{1, 2}));
}

TEST_F(StartProxyTest, NoLineBeforeTheDeadlineTerminatesTheProcess) {
    std::random_device rd;
    const auto pid_file =
        (std::filesystem::temp_directory_path() / ("sbx-fake-pid-" + std::to_string(rd())))
            .string();
    platform::set_env("SBX_TEST_PID_FILE", pid_file);
    const auto deadline = std::chrono::milliseconds(3000);
    const auto begun = std::chrono::steady_clock::now();
    auto r = start("silent", deadline);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "proxy startup failed: proxy startup timeout");
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + std::chrono::seconds(3));

    auto pid_text = platform::read_file(pid_file);
    ASSERT_TRUE(pid_text) << "the stand-in did not start within the deadline";
    std::remove(pid_file.c_str());
    expect_ended(static_cast<std::uint32_t>(std::stoul(*pid_text)));
}

// A proxy that answers "ERR" still has its own account to give: it is let finish, not cut off.
// One that then never ends is still ended at the start's deadline.
TEST_F(StartProxyTest, AProxyThatReportsAFailureIsLetFinish) {
    const std::string done = temp_name("sbx-fake-done-");
    auto r = start("err-then:" + done);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "proxy startup failed: late");
    EXPECT_TRUE(platform::read_file(done)) << "the stand-in was ended before it finished";
    std::remove(done.c_str());

    const auto deadline = std::chrono::milliseconds(1500);
    const auto begun = std::chrono::steady_clock::now();
    auto stuck = start("err-silent", deadline);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().display(), "proxy startup failed: stuck");
    EXPECT_LT(took, deadline + std::chrono::seconds(3));
}

// The parent gets the starting proxy back before the proxy has said a word, so that it can
// work meanwhile; wait() reads the line. The stand-in answers only once the gate file
// exists, which this test makes after the start has returned: a start that waited for the
// line would get none.
TEST_F(StartProxyTest, TheStartReturnsBeforeTheAnswerAndWaitReadsIt) {
    const std::string gate = temp_name("sbx-fake-gate-");
    platform::set_env(kModeVar, "gate:" + gate);
    auto exe = platform::own_executable_path();
    ASSERT_TRUE(exe);
    StartingProxy starting =
        detail::begin_proxy_start_with(*exe, "{}", "sbx-1-2", std::chrono::seconds(30));
    platform::set_env(kModeVar, "");
    FILE* opened = std::fopen(gate.c_str(), "wb");
    ASSERT_NE(opened, nullptr);
    std::fclose(opened);
    auto r = starting.wait();
    std::remove(gate.c_str());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)->ports(), (core::ProxyPorts{5, 6}));
    // Asked again, there is nothing left to wait for.
    auto again = starting.wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ProxyError::Kind::Startup);
}

// A run that ends before it asks for the answer leaves no proxy behind.
TEST_F(StartProxyTest, AStartNeverWaitedForTerminatesTheProcess) {
    const std::string pid_file = temp_name("sbx-fake-pid-");
    platform::set_env("SBX_TEST_PID_FILE", pid_file);
    platform::set_env(kModeVar, "silent");
    auto exe = platform::own_executable_path();
    ASSERT_TRUE(exe);
    std::optional<std::uint32_t> pid;
    {
        StartingProxy starting =
            detail::begin_proxy_start_with(*exe, "{}", "sbx-1-2", std::chrono::seconds(30));
        platform::set_env(kModeVar, "");
        pid = wait_for_pid(pid_file);
        ASSERT_TRUE(pid) << "the stand-in did not start";
    }
    expect_ended(*pid);
}

TEST_F(StartProxyTest, AProgramThatCannotBeStarted) {
    auto r = detail::start_proxy_with(
        (std::filesystem::temp_directory_path() / "sbx-no-such-program.exe").string(), "{}", "s",
        std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProxyError::Kind::Startup);
    EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace sbx::proxy
