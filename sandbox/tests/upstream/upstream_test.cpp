#include "proxy/server/upstream.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host.hpp"
#include "proxy/server/address.hpp"
#include "proxy/server/blocking.hpp"
#include "support/ip_literals.hpp"
#include "upstream/net_test_support.hpp"

namespace sbx::proxy {
namespace {

using test::ip;
using test::Runtime;
using test::texts;
namespace asio = boost::asio;

// A label longer than 63 bytes cannot be put into a DNS query, so the lookup fails inside
// the resolver without any traffic leaving the machine.
const std::string unresolvable_name = std::string(70, 'x') + ".does-not-exist.invalid";

TEST(ResolveAddresses, LiteralsAreTheirOwnAnswer) {
    Runtime rt;
    struct Case {
        std::string host;
        std::vector<std::string> want;
    } cases[] = {
        {"10.0.0.1", {"10.0.0.1"}},
        {"::1", {"::1"}},
        {"2001:DB8:0:0:0:0:0:1", {"2001:db8::1"}},
        {"::ffff:192.0.2.1", {"::ffff:192.0.2.1"}},
        // Not literals, and not names any resolver knows: nothing.
        {"[::1]", {}},
        {"10.0.0.1:80", {}},
        {" 10.0.0.1", {}},
        {"", {}},
        {std::string("localhost\0.evil", 15), {}},
        {unresolvable_name, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const Resolution r = rt.run(resolve_addresses(c.host, 443));
        EXPECT_EQ(texts(r.addresses), c.want);
        EXPECT_EQ(r.answered_name, "");
    }
}

// What is asked for is what was judged: the canonical name, so that a name a search list
// lengthened can be judged again; on Windows no international-name mapping (glibc refuses
// that flag, so it is not passed there).
TEST(LookupFlags, CanonicalNameAndNoNameMapping) {
    const int flags = lookup_flags();
    EXPECT_NE(flags & tcp::resolver::canonical_name, 0);
    EXPECT_NE(flags & tcp::resolver::numeric_service, 0);
    EXPECT_EQ((flags & 0x00080000) != 0, platform::kHostWindows);
}

// Names that resolvers read as something else (escapes, zones, white space) never reach one.
TEST(ResolvableName, OnlyTextAResolverLooksUpAsItStands) {
    struct Case {
        std::string name;
        bool want;
    } cases[] = {
        {"example.com", true},
        {"A-b_c.9", true},
        {"xn--bcher-kva.example", true},
        {"xn--github-n4a.com", true},
        // Beyond ASCII: resolvers decode and map such bytes (Windows drops a soft hyphen, so
        // "git\xadhub.com" would be looked up as github.com), so none is looked up at all.
        {"b\xc3\xbc"
         "cher.example",
         false},
        {"git\xadhub.com", false},
        {"\x80", false},
        {"example.com\xff", false},
        {"", false},
        {"ev\\il.test", false},
        {"\\101vil.test", false},
        {"evil.test\\", false},
        {"evil .test", false},
        {"evil.test\t", false},
        {"evil\n.test", false},
        {"evil\x7f.test", false},
        {std::string("evil\0.test", 10), false},
        {"fe80::1%eth0", false},
        {"[::1]", false},
        {"a:b", false},
        {"a@b", false},
        {"a/b", false},
        {"a,b", false},
        {"a+b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolvable_name(c.name), c.want);
    }
}

TEST(ResolveAddresses, NameGoesToTheSystemResolverWithoutDuplicates) {
    Runtime rt;
    const Resolution r = rt.run(resolve_addresses("localhost", 80));
    // The name that answered comes back too: the deny rules see it.
    EXPECT_EQ(r.answered_name, "localhost");
    const std::vector<core::IpAddress>& addresses = r.addresses;
    ASSERT_FALSE(addresses.empty());
    std::set<std::string> unique;
    for (const auto& a : addresses) {
        const auto text = core::to_string(a);
        EXPECT_TRUE(text == "::1" || text.rfind("127.", 0) == 0) << text;
        EXPECT_TRUE(unique.insert(text).second) << "duplicate " << text;
    }
}

// Lookups block a thread each; they must run side by side on the pool, off the threads that
// serve connections, and hand their answer back to the caller's executor.
TEST(BlockingPool, RunsManyBlockingCallsAtOnceOffTheCallersThreads) {
    constexpr int calls = 12;
    Runtime rt(1);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::thread::id runtime_thread;
    asio::post(rt.io(), [&] {
        std::lock_guard lock(m);
        runtime_thread = std::this_thread::get_id();
    });
    auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        bool met = co_await async_run_blocking(
            [&] {
                std::unique_lock lock(m);
                ++arrived;
                cv.notify_all();
                // Every call waits for all the others: with fewer threads than calls this
                // would time out.
                bool off_runtime = std::this_thread::get_id() != runtime_thread;
                return off_runtime && cv.wait_for(lock, std::chrono::seconds(20),
                                                  [&] { return arrived == calls; });
            },
            asio::use_awaitable);
        std::lock_guard lock(m);
        co_return std::pair{met, std::this_thread::get_id() == runtime_thread};
    };
    std::vector<std::future<std::pair<bool, bool>>> results;
    for (int i = 0; i < calls; ++i) {
        results.push_back(asio::co_spawn(rt.io(), task(), asio::use_future));
    }
    for (auto& r : results) {
        auto [met, resumed_on_runtime] = r.get();
        EXPECT_TRUE(met);
        EXPECT_TRUE(resumed_on_runtime);
    }
}

// The pool starts threads as calls overlap, not ahead of them: calls made one after another
// need one thread between them, whatever the pool had before.
TEST(BlockingPool, CallsOneAfterAnotherStartAtMostOneThread) {
    Runtime rt(1);
    const unsigned before = blocking_threads_started();
    auto one_after_another = [&]() -> asio::awaitable<int> {
        int done = 0;
        for (int i = 0; i < 8; ++i) {
            done += co_await async_run_blocking([] { return 1; }, asio::use_awaitable);
        }
        co_return done;
    };
    EXPECT_EQ(rt.run(one_after_another()), 8);
    EXPECT_LE(blocking_threads_started() - before, 1u);
    EXPECT_GE(blocking_threads_started(), 1u);
}

TEST(ConnectTarget, EmptyListIsTheUnresolvedError) {
    Runtime rt;
    auto [ec, socket] = rt.run(connect_target({}, 80));
    EXPECT_TRUE(ec);
    EXPECT_EQ(io_error_text(ec), "could not resolve to any address");
    EXPECT_EQ(ec, boost::system::errc::invalid_argument);
    EXPECT_FALSE(socket.is_open());
}

TEST(ConnectTarget, AllRefusedGivesTheLastRefusal) {
    Runtime rt;
    const test::ClosedPort closed(rt.io(), test::loopback_v4());
    const auto port = closed.port();
    const std::vector<core::IpAddress> both = {ip("127.0.0.1"), ip("127.0.0.2")};
    auto [ec, socket] = rt.run(connect_target(both, port));
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    EXPECT_EQ(io_error_text(ec), io_error_text(asio::error::connection_refused));
}

// The proxy's own listener is refused as if it had refused, without a connection; the next
// address is still tried.
TEST(ConnectTarget, NeverConnectsToAnOwnEndpoint) {
    Runtime rt;
    test::Listener own(rt.io());
    test::Listener other(rt.io());
    const std::vector<tcp::endpoint> own_endpoints{
        tcp::endpoint(asio::ip::address_v4::loopback(), own.port())};
    const std::vector<core::IpAddress> loopback{ip("127.0.0.1")};
    auto [ec, socket] = rt.run(connect_target(loopback, own.port(), own_endpoints));
    EXPECT_EQ(ec, asio::error::connection_refused);
    EXPECT_FALSE(socket.is_open());
    own.acceptor.non_blocking(true);
    boost::system::error_code accept_ec;
    own.acceptor.accept(accept_ec);
    EXPECT_EQ(accept_ec, asio::error::would_block);
    // Another port on the same address is not the proxy.
    auto [ec2, socket2] = rt.run(connect_target(loopback, other.port(), own_endpoints));
    EXPECT_FALSE(ec2) << ec2.message();
}

TEST(ConnectTarget, TriesTheAddressesInOrderUntilOneConnects) {
    Runtime rt;
    test::Listener origin(rt.io());
    // Only 127.0.0.1 listens on this port: the first address refuses, the second connects.
    const std::vector<core::IpAddress> order = {ip("127.0.0.2"), ip("127.0.0.1")};
    auto [ec, socket] = rt.run(connect_target(order, origin.port()));
    ASSERT_FALSE(ec) << ec.message();
    auto accepted = origin.acceptor.accept();
    EXPECT_EQ(socket.remote_endpoint().address().to_string(), "127.0.0.1");
    EXPECT_EQ(accepted.remote_endpoint(), socket.local_endpoint());
}

TEST(ConnectTarget, ConnectsToIpv6Loopback) {
    Runtime rt;
    if (!test::ipv6_loopback_available(rt.io())) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    test::Listener origin(rt.io(), {asio::ip::address_v6::loopback(), 0});
    const std::vector<core::IpAddress> one = {ip("::1")};
    auto [ec, socket] = rt.run(connect_target(one, origin.port()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(socket.remote_endpoint().address().to_string(), "::1");
}

TEST(IoErrorText, SystemErrorsCarryTheirNumber) {
    const boost::system::error_code refused = asio::error::connection_refused;
    const auto text = io_error_text(refused);
    const auto suffix = " (os error " + std::to_string(refused.value()) + ")";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // Library errors keep the library's text.
    EXPECT_EQ(io_error_text(asio::error::eof), "End of file");
}

TEST(AddressConversion, RoundTripsBothFamilies) {
    for (auto text :
         {"0.0.0.0", "192.0.2.1", "::", "::1", "2001:db8::8:800:200c:417a", "::ffff:10.1.2.3"}) {
        SCOPED_TRACE(text);
        const auto a = ip(text);
        EXPECT_EQ(from_asio(to_asio(a)), a);
        EXPECT_EQ(to_asio(a).to_string(), asio::ip::make_address(text).to_string());
    }
}

}  // namespace
}  // namespace sbx::proxy
