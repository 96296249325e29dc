// One HTTP/2 stream of a client connection: what it holds either way, what wakes its tasks, and
// how far each side of it has got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxy/wire/http2_request.hpp"

namespace sbx::proxy {

// One read from a target, and what a buffer may keep of its growth once empty.
inline constexpr std::size_t kHttp2ReadChunk = 16 * 1024;
// What a stream holds of its answer (or tunnel data) for the client before it stops reading
// from the target: bytes leave only as fast as the client's windows let them.
inline constexpr std::size_t kHttp2OutboundHigh = 64 * 1024;

// Gives back what a buffer grew to once it is empty.
void trim_http2_buffer(std::string& s);

// Wakes the coroutine that waits on it. Everything of one connection runs on its strand, so a
// waiter checks its condition and starts waiting without anything happening in between.
class Http2Signal {
  public:
    explicit Http2Signal(const boost::asio::any_io_executor& ex);
    void notify();
    boost::asio::awaitable<void> wait();

  private:
    boost::asio::steady_timer timer_;
};

class Http2Stream {
  public:
    Http2Stream(std::int32_t stream_id, const boost::asio::any_io_executor& ex);

    std::int32_t id() const { return id_; }

    // The client's END_STREAM has arrived.
    bool client_ended() const;
    // END_STREAM follows the last of outbound.
    bool end_queued() const;
    // A complete answer makes the proxy stop listening to the stream: whatever the client
    // still sends is not wanted, and the stream is reset with NO_ERROR (RFC 9113 section 8.1).
    bool complete() const { return state_ == State::Complete || state_ == State::BothComplete; }
    // Reset, or the connection ended: nothing more flows either way.
    bool closed() const { return state_ == State::Closed; }
    // Frames may still be submitted on it: neither closed nor let go of by the session.
    bool open_to_session() const { return state_ != State::Closed && state_ != State::Drained; }

    void end_client();
    // The target ended the tunnel: END_STREAM goes out once outbound has.
    void queue_end();
    // The answer is whole (END_STREAM goes with its last frame): the rest of the request is not
    // wanted.
    void complete_answer();
    // The proxy's END_STREAM has gone out.
    void end_sent();
    // The session let go of the stream, with `code` as its end. False when the stream must
    // close; true when both sides ended cleanly and only the client's last bytes may still be
    // on their way to the target.
    bool forget(std::uint32_t code);
    void close();

    std::size_t pending_out() const { return outbound.size() - out_pos; }
    void append_out(const char* data, std::size_t n);
    void close_upstream();

    std::vector<Http2Field> fields;  // the request head as it arrives
    std::size_t head_size = 0;
    std::size_t trailer_size = 0;
    // Request body or tunnel data from the client, not yet taken by the target. Its size is
    // bounded by the stream's window: the client gets more window only once it is taken.
    std::string inbound;
    // Nothing takes the client's data any more: its window opens again as it arrives. Apart
    // from the state because a stream whose task has ended still gets the client's DATA
    // however far either side of it has got.
    bool discarding = false;
    // Answer or tunnel data for the client, waiting for its windows.
    std::string outbound;
    std::size_t out_pos = 0;
    std::size_t interims = 0;  // interim heads submitted, not yet gone out
    std::optional<boost::asio::ip::tcp::socket> upstream;
    Http2Signal in_signal;   // inbound grew, the client ended its side, or the stream closed
    Http2Signal out_signal;  // outbound shrank, an interim head went out, or the stream closed

  private:
    // The stream's life. The client's side and the proxy's side end apart, so the states before
    // the session lets go of the stream come in pairs, the second with the client's END_STREAM.
    enum class State : std::uint8_t {
        Open,          // both sides may still send
        ClientEnded,   // the client has ended; the proxy still answers
        Ending,        // a tunnel's target has ended: END_STREAM follows outbound
        BothEnding,    // ... and the client has ended too
        Ended,         // a tunnel's END_STREAM has gone out; the client still sends
        BothEnded,     // both sides have ended: the session lets go of the stream next
        Complete,      // a whole answer is under way or out: the client's rest is unwanted
        BothComplete,  // ... and the client has ended too
        Drained,       // the session let go after a clean end: the target takes the last bytes
        Closed,        // reset, or the connection ended
    };

    std::int32_t id_;
    State state_ = State::Open;
};

}  // namespace sbx::proxy
