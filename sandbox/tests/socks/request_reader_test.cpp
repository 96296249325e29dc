// The request reader against many random inputs: it asks for bytes in growing steps, never
// past the request's own length, and what it parses is what was sent.
#include "proxy/wire/socks5_request.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/matcher/ip_address.hpp"

namespace sbx::proxy {
namespace {

using State = RequestParse::State;

// Feeds the input as the handler does: exactly the bytes asked for, step by step. Returns the
// final result and the number of bytes consumed.
std::pair<RequestParse, std::size_t> read_like_the_handler(const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> have;
    RequestParse p = parse_socks_request(have);
    // The bound stops a parser that keeps asking. The longest path takes four reads: a request
    // with a 2-byte name is read up to 4, 5, 7 and then 9 bytes, the last step adding the port.
    for (int step = 0; step < 8 && p.state == State::NeedMore; ++step) {
        EXPECT_GT(p.need, have.size()) << "must ask for more than it has";
        // 262 bytes: the four-byte header, the length byte, a name of 255 bytes and the port.
        EXPECT_LE(p.need, 4u + 1 + 255 + 2) << "never more than the longest request";
        if (p.need > input.size()) {
            return {p, have.size()};
        }
        // need is a total counted from the start of the request, not an increment, so the buffer
        // becomes a longer prefix and the parser is handed the whole of it again.
        have.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(p.need));
        p = parse_socks_request(have);
    }
    EXPECT_NE(p.state, State::NeedMore) << "a request completes within four reads";
    return {p, have.size()};
}

std::vector<std::uint8_t> random_request(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<std::uint8_t> v;
    // Mostly plausible requests, so that every branch is reached, with random noise mixed in.
    v.push_back(pick(rng) == 0 ? static_cast<std::uint8_t>(byte(rng)) : 5);
    v.push_back(static_cast<std::uint8_t>(byte(rng)));
    v.push_back(static_cast<std::uint8_t>(byte(rng)));
    const int atyp_pick = pick(rng);
    // Types 1, 3 and 4 get three draws in ten each; the tenth draw gives a random byte, most often
    // an unsupported type.
    v.push_back(atyp_pick < 3 ? 1 : atyp_pick < 6 ? 3 : atyp_pick < 9 ? 4 : byte(rng));
    // Noise after the type byte: a small length leaves an IPv4 or IPv6 request short, a large one
    // adds trailing bytes that the reader must leave alone.
    std::size_t len = std::uniform_int_distribution<std::size_t>(0, 300)(rng);
    if (v[3] == 3 && pick(rng) < 7) {
        // A name of printable ASCII, mostly.
        const auto n = static_cast<std::uint8_t>(byte(rng) % 64);
        v.push_back(n);
        for (int i = 0; i < n; ++i) {
            // About one byte in ten is random, which can break the UTF-8 and so reach the encoding
            // error.
            v.push_back(static_cast<std::uint8_t>(pick(rng) == 0 ? byte(rng) : 'a' + i % 26));
        }
        // Room for the port alone, so this request ends exactly where its input does.
        len = 2;
    }
    for (std::size_t i = 0; i < len; ++i) {
        v.push_back(static_cast<std::uint8_t>(byte(rng)));
    }
    return v;
}

TEST(SocksRequestReader, RandomInputsKeepTheReadingRules) {
    std::mt19937 rng(20251213);
    int done = 0, failed = 0, short_input = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto input = random_request(rng);
        auto [p, consumed] = read_like_the_handler(input);
        if (p.state == State::NeedMore) {
            ++short_input;
            continue;
        }
        if (p.state == State::Failed) {
            ++failed;
            const auto& m = p.protocol_error;
            // rfind with position 0 tests for a prefix, as the offending number follows the text.
            EXPECT_TRUE(m.rfind("unsupported SOCKS version in request: ", 0) == 0 ||
                        m.rfind("unsupported address type: ", 0) == 0 ||
                        m == "invalid domain encoding")
                << m;
            continue;
        }
        ++done;
        const SocksRequest& r = p.request;
        // Seven bytes is the shortest complete request, one with an empty name. The fatal check
        // comes first because the lines below index back from consumed.
        ASSERT_GE(consumed, 4u + 1 + 2);
        EXPECT_EQ(r.command, input[1]);
        // The kept bytes run from the address type through the port.
        EXPECT_EQ(r.address_bytes,
                  std::vector<std::uint8_t>(input.begin() + 3,
                                            input.begin() + static_cast<std::ptrdiff_t>(consumed)));
        // The port is sent high byte first: 0x01 0xBB is 256 + 187 = 443.
        EXPECT_EQ(r.port, (input[consumed - 2] << 8) | input[consumed - 1]);
        if (input[3] == 3) {
            EXPECT_EQ(r.host.size(), input[4]);
            EXPECT_EQ(consumed, 4u + 1 + input[4] + 2);
        } else {
            // An address is reported in its text form, which reads back as the same address.
            auto a = core::parse_ip_literal(r.host);
            ASSERT_TRUE(a.has_value()) << r.host;
            EXPECT_EQ(a->v6, input[3] == 4);
            // Ends two bytes before consumed to leave out the port; for IPv4 this compares
            // input[4] to input[7].
            EXPECT_TRUE(std::equal(input.begin() + 4,
                                   input.begin() + static_cast<std::ptrdiff_t>(consumed) - 2,
                                   a->bytes.begin()));
        }
    }
    // The generator reaches every outcome.
    EXPECT_GT(done, 1000);
    // About one input in ten gets a random version byte, so roughly 2000 of the 20000 fail for
    // that alone.
    EXPECT_GT(failed, 100);
    EXPECT_GT(short_input, 10);
}

TEST(SocksRequestReader, FindsEachErrorBeforeReadingFurther) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        State state;
        // Total length wanted, not the missing part: IPv4 gives 4 + 4 + 2 = 10 and IPv6 4 + 16 + 2
        // = 22. It is compared for NeedMore rows, error for Failed rows.
        std::size_t need;
        const char* error;
    } cases[] = {
        {"nothing yet", {}, State::NeedMore, 4, ""},
        {"version, before the address",
         {4, 1, 0, 1},
         State::Failed,
         0,
         "unsupported SOCKS version in request: 4"},
        {"address type, before the port",
         {5, 1, 0, 2},
         State::Failed,
         0,
         "unsupported address type: 2"},
        {"IPv4 asks for address and port at once", {5, 1, 0, 1}, State::NeedMore, 10, ""},
        {"IPv6 asks for address and port at once", {5, 1, 0, 4}, State::NeedMore, 22, ""},
        {"name asks for its length first", {5, 1, 0, 3}, State::NeedMore, 5, ""},
        {"then for the name alone", {5, 1, 0, 3, 2}, State::NeedMore, 7, ""},
        {"a bad name fails before its port",
         {5, 1, 0, 3, 2, 0xC3, 0x28},
         State::Failed,
         0,
         "invalid domain encoding"},
        {"a good name then asks for the port", {5, 1, 0, 3, 2, 0xC3, 0xA9}, State::NeedMore, 9, ""},
        {"an empty name", {5, 1, 0, 3, 0}, State::NeedMore, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse_socks_request(c.bytes);
        EXPECT_EQ(p.state, c.state);
        if (c.state == State::NeedMore) {
            EXPECT_EQ(p.need, c.need);
        }
        if (c.state == State::Failed) {
            EXPECT_EQ(p.protocol_error, c.error);
        }
    }
}

TEST(SocksRequestReader, Ipv6HostIsCanonicalText) {
    // Header, sixteen address bytes and port 0x01BB; the run of zero groups must come out as "::".
    std::vector<std::uint8_t> req = {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                                     0, 0, 0, 0, 0,    0,    0,    0,    1, 0x01, 0xbb};
    auto p = parse_socks_request(req);
    ASSERT_EQ(p.state, State::Done);
    EXPECT_EQ(p.request.host, "2001:db8::1");
    EXPECT_EQ(p.request.port, 443);
}

}  // namespace
}  // namespace sbx::proxy
