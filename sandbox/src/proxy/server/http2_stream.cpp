// One HTTP/2 stream's buffers, signals and the way its state moves.
#include "proxy/server/http2_stream.hpp"

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sbx::proxy {

namespace asio = boost::asio;

void trim_http2_buffer(std::string& s) {
    if (s.empty() && s.capacity() > kHttp2ReadChunk) {
        s = std::string();
    }
}

Http2Signal::Http2Signal(const asio::any_io_executor& ex)
    : timer_(ex, asio::steady_timer::time_point::max()) {}

void Http2Signal::notify() {
    timer_.cancel();
}

asio::awaitable<void> Http2Signal::wait() {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

Http2Stream::Http2Stream(std::int32_t stream_id, const asio::any_io_executor& ex)
    : in_signal(ex), out_signal(ex), id_(stream_id) {}

bool Http2Stream::client_ended() const {
    switch (state_) {
        case State::ClientEnded:
        case State::BothEnding:
        case State::BothEnded:
        case State::BothComplete:
        case State::Drained:
            return true;
        default:
            return false;
    }
}

bool Http2Stream::end_queued() const {
    switch (state_) {
        case State::Ending:
        case State::BothEnding:
        case State::Ended:
        case State::BothEnded:
        case State::Complete:
        case State::BothComplete:
        case State::Drained:
            return true;
        default:
            return false;
    }
}

void Http2Stream::end_client() {
    switch (state_) {
        case State::Open:
            state_ = State::ClientEnded;
            break;
        case State::Ending:
            state_ = State::BothEnding;
            break;
        case State::Ended:
            state_ = State::BothEnded;
            break;
        case State::Complete:
            state_ = State::BothComplete;
            break;
        default:
            break;
    }
}

void Http2Stream::queue_end() {
    switch (state_) {
        case State::Open:
            state_ = State::Ending;
            break;
        case State::ClientEnded:
            state_ = State::BothEnding;
            break;
        default:
            break;
    }
}

void Http2Stream::complete_answer() {
    if (open_to_session()) {
        state_ = client_ended() ? State::BothComplete : State::Complete;
    }
}

void Http2Stream::end_sent() {
    switch (state_) {
        case State::Open:
            state_ = State::Ended;
            break;
        case State::ClientEnded:
            state_ = State::BothEnded;
            break;
        case State::Ending:
            state_ = State::Ended;
            break;
        case State::BothEnding:
            state_ = State::BothEnded;
            break;
        default:
            break;
    }
}

bool Http2Stream::forget(std::uint32_t code) {
    if (state_ == State::BothEnded && code == NGHTTP2_NO_ERROR) {
        state_ = State::Drained;
        return true;
    }
    return false;
}

void Http2Stream::close() {
    state_ = State::Closed;
}

void Http2Stream::append_out(const char* data, std::size_t n) {
    if (out_pos != 0) {
        outbound.erase(0, out_pos);
        out_pos = 0;
    }
    outbound.append(data, n);
}

void Http2Stream::close_upstream() {
    if (upstream) {
        boost::system::error_code ignored;
        upstream->close(ignored);
    }
}

}  // namespace sbx::proxy
