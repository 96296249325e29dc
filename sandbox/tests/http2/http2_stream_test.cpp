// An HTTP/2 stream's state as the events of its two sides come in any order: what each state
// says of the stream, and which ends of the session leave the target to take the client's last
// bytes rather than closing it at once.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "proxy/server/http2_stream.hpp"

namespace sbx::proxy {
namespace {

// c: the client's END_STREAM, q: the target ended the tunnel, a: a complete answer,
// s: the proxy's END_STREAM went out, x: closed.
void apply(Http2Stream& st, const std::string& events) {
    for (char e : events) {
        switch (e) {
            case 'c':
                st.end_client();
                break;
            case 'q':
                st.queue_end();
                break;
            case 'a':
                st.complete_answer();
                break;
            case 's':
                st.end_sent();
                break;
            case 'x':
                st.close();
                break;
            default:
                FAIL() << "unknown event " << e;
        }
    }
}

// One letter for each fact that holds: C client ended, E end queued, A complete answer,
// X closed, S open to the session.
std::string facts(const Http2Stream& st) {
    std::string out;
    out += st.client_ended() ? "C" : "";
    out += st.end_queued() ? "E" : "";
    out += st.complete() ? "A" : "";
    out += st.closed() ? "X" : "";
    out += st.open_to_session() ? "S" : "";
    return out;
}

TEST(Http2Stream, StatesAsEventsArrive) {
    struct Case {
        const char* events;
        const char* facts;
    };
    const Case cases[] = {
        {"", "S"},
        {"c", "CS"},
        {"cc", "CS"},
        {"q", "ES"},
        {"cq", "CES"},
        {"qc", "CES"},
        {"qs", "ES"},
        {"qsc", "CES"},
        {"a", "EAS"},
        {"ca", "CEAS"},
        {"ac", "CEAS"},
        {"aq", "EAS"},  // a refusal queues its end after it is complete: still complete
        {"as", "EAS"},  // out, but still waiting for the session's reset
        {"qa", "EAS"},
        {"x", "X"},
        {"cx", "X"},
        {"ax", "X"},
        {"xc", "X"},  // nothing moves a closed stream
        {"xa", "X"},
        {"xq", "X"},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        Http2Stream st(1, io.get_executor());
        apply(st, c.events);
        EXPECT_EQ(facts(st), c.facts);
    }
}

// The session lets go of a stream: only one whose both sides ended cleanly, without a complete
// answer's reset to follow, keeps its target for the client's last bytes.
TEST(Http2Stream, WhatTheSessionsEndLeaves) {
    struct Case {
        const char* events;
        std::uint32_t code;
        bool drains;
    };
    const Case cases[] = {
        {"cqs", NGHTTP2_NO_ERROR, true},  {"qcs", NGHTTP2_NO_ERROR, true},
        {"qsc", NGHTTP2_NO_ERROR, true},  {"cs", NGHTTP2_NO_ERROR, true},
        {"cqs", NGHTTP2_CANCEL, false},    // a reset, whoever sent it
        {"cq", NGHTTP2_NO_ERROR, false},   // the end not yet out
        {"qs", NGHTTP2_NO_ERROR, false},   // the client not ended
        {"cas", NGHTTP2_NO_ERROR, false},  // a complete answer closes
        {"", NGHTTP2_NO_ERROR, false},    {"c", NGHTTP2_PROTOCOL_ERROR, false},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.events) + " " + std::to_string(c.code));
        Http2Stream st(1, io.get_executor());
        apply(st, c.events);
        EXPECT_EQ(st.forget(c.code), c.drains);
        if (c.drains) {
            // Still taking the client's last bytes, but no frame goes on it any more.
            EXPECT_EQ(facts(st), "CE");
            st.close();
            EXPECT_EQ(facts(st), "X");
        }
    }
}

}  // namespace
}  // namespace sbx::proxy
