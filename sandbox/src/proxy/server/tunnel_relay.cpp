// Copying bytes both ways between two connected streams until both sides are done.
#include "proxy/server/tunnel_relay.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/kernel_pipe.hpp"
#include "proxy/server/context.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The largest read of a direction that copies through a buffer of its own.
constexpr std::size_t kChunk = 256 * 1024;
// The first buffer of a completion-based direction; grown while reads fill it.
constexpr std::size_t kFirstChunk = 16 * 1024;
// The buffer of a readiness-based direction that got no pipe (no descriptor was left).
constexpr std::size_t kFallbackChunk = 64 * 1024;
// A readiness-based direction copies a burst that fits in this many bytes through its thread's
// buffer; a burst that fills it goes on through a kernel pipe. Most bursts of a tunnel are
// short (handshakes, requests, answers): two calls move them, where a pipe takes four and
// often a pipe of its own to make and close.
constexpr std::size_t kSmallBurst = 16 * 1024;

struct Tunnel {
    tcp::socket& client;
    tcp::socket& target;
    bool failed = false;
    error_code error;

    // The first failure is the cause; closing both ends stops the other direction at once.
    void fail(const error_code& ec) {
        if (failed) {
            return;
        }
        failed = true;
        error = ec;
        error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
};

void pass_end_of_stream(tcp::socket& to) {
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

error_code system_error(int number) {
    return {number, boost::system::system_category()};
}

bool would_block(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A read that ended its direction: end of stream is passed on as a half-close, an error fails
// the tunnel. False when the read brought data (or would block) and the direction goes on.
bool direction_ended(const error_code& ec, tcp::socket& to, Tunnel& tunnel) {
    if (ec == asio::error::eof) {
        pass_end_of_stream(to);
        return true;
    }
    if (ec && !would_block(ec)) {
        tunnel.fail(ec);
        return true;
    }
    return false;
}

// Where a burst's bytes wait between the two sockets: a kernel pipe, or, when none can be
// had, a buffer of the burst's own.
class Carrier {
  public:
    // A full destination must come back as "would block", never stall a worker thread: the
    // buffer's calls are the non-blocking ones of a burst's start, not Asio's own, which wait.
    Carrier() : pipe_(platform::KernelPipe::take()) {
        if (!pipe_) {
            buffer_ = std::make_unique_for_overwrite<char[]>(kFallbackChunk);
        }
    }

    // Moves what `from` has into the carrier; eof at its end of stream. Only called empty.
    error_code fill(tcp::socket& from) {
        platform::SpliceResult r;
        if (pipe_) {
            r = pipe_->fill(from.native_handle());
        } else {
            r = platform::receive_now(from.native_handle(), buffer_.get(), kFallbackChunk);
            held_ = r.bytes;
            start_ = 0;
        }
        if (r.error != 0) {
            return system_error(r.error);
        }
        return r.bytes == 0 ? error_code(asio::error::eof) : error_code{};
    }

    // Moves held bytes on, as many as `to` takes without blocking.
    error_code drain(tcp::socket& to) {
        platform::SpliceResult r;
        if (pipe_) {
            r = pipe_->drain(to.native_handle());
        } else {
            r = platform::send_now(to.native_handle(), buffer_.get() + start_, held_);
            start_ += r.bytes;
            held_ -= r.bytes;
        }
        if (r.error == 0 && r.bytes == 0) {
            // No progress and no reason: let Asio's write wait for room instead of asking
            // again at once.
            return asio::error::would_block;
        }
        return system_error(r.error);
    }

    // `to` is full: the next byte goes out through Asio's own write, which waits for room
    // without a gap in which the socket's readiness could be missed.
    asio::awaitable<error_code> drain_when_ready(tcp::socket& to) {
        if (pipe_) {
            auto r = pipe_->take_byte(byte_);
            if (r.error != 0) {
                co_return system_error(r.error);
            }
            auto [ec, n] = co_await asio::async_write(to, asio::buffer(&byte_, 1), use_tuple);
            (void)n;
            co_return ec;
        }
        auto [ec, n] =
            co_await asio::async_write(to, asio::buffer(buffer_.get() + start_, held_), use_tuple);
        start_ += n;
        held_ -= n;
        co_return ec;
    }

    std::size_t held() const { return pipe_ ? pipe_->held() : held_; }

  private:
    std::optional<platform::KernelPipe> pipe_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t held_ = 0;
    char byte_ = 0;
};

// How the copy of a burst's start left its direction.
enum class Burst {
    ended,    // the direction is over (end of stream passed on, or the tunnel failed)
    drained,  // the source had no more than was copied: wait for the next burst
    more,     // the copy filled the buffer: the source may hold more
};

// The thread's buffer for burst starts, made at its first use: threads that never relay (the
// blocking pool's) hold none, and a thread's start does not clear one.
char* burst_buffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<char[]>(kSmallBurst);
    }
    return buffer.get();
}

// Copies what `from` has, up to kSmallBurst bytes, on to `to`. The thread's buffer is used
// only until the first suspension: what `to` does not take at once waits in a copy of its own.
asio::awaitable<Burst> copy_burst_start(tcp::socket& from, tcp::socket& to, Tunnel& tunnel) {
    char* const buffer = burst_buffer();
    auto got = platform::receive_now(from.native_handle(), buffer, kSmallBurst);
    error_code ec = got.error != 0   ? system_error(got.error)
                    : got.bytes == 0 ? error_code(asio::error::eof)
                                     : error_code{};
    if (direction_ended(ec, to, tunnel)) {
        co_return Burst::ended;
    }
    if (ec) {
        co_return Burst::drained;  // would block: nothing after all, the peek tries again
    }
    std::size_t sent = 0;
    while (sent < got.bytes) {
        auto put = platform::send_now(to.native_handle(), buffer + sent, got.bytes - sent);
        if (put.error == 0 && put.bytes > 0) {
            sent += put.bytes;
            continue;
        }
        error_code pec = system_error(put.error);
        if (put.error != 0 && !would_block(pec)) {
            tunnel.fail(pec);
            co_return Burst::ended;
        }
        // `to` is full: Asio's write waits for room without a gap in which its readiness
        // could be missed.
        std::string rest(buffer + sent, got.bytes - sent);
        auto [wec, n] = co_await asio::async_write(to, asio::buffer(rest), use_tuple);
        (void)n;
        if (tunnel.failed) {
            co_return Burst::ended;
        }
        if (wec) {
            tunnel.fail(wec);
            co_return Burst::ended;
        }
        break;
    }
    co_return got.bytes == kSmallBurst ? Burst::more : Burst::drained;
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Tunnel& tunnel);

}  // namespace

asio::awaitable<error_code> relay_tunnel(tcp::socket& client, tcp::socket& target,
                                         std::string early_bytes) {
    Tunnel tunnel{client, target, false, {}};
    if (!early_bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(target, asio::buffer(early_bytes), use_tuple);
        (void)n;
        if (ec) {
            tunnel.fail(ec);
            co_return tunnel.error;
        }
        std::string().swap(early_bytes);
    }
    auto both = pump(client, target, tunnel) && pump(target, client, tunnel);
    co_await std::move(both);
    co_return tunnel.error;
}

namespace {

asio::awaitable<void> pump_ready(tcp::socket& from, tcp::socket& to, Tunnel& tunnel);
asio::awaitable<void> pump_posted(tcp::socket& from, tcp::socket& to, Tunnel& tunnel);

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, Tunnel& tunnel) {
    if constexpr (kReadinessWait) {
        return pump_ready(from, to, tunnel);
    } else {
        return pump_posted(from, to, tunnel);
    }
}

// Readiness-based: a direction waits for data holding nothing and copies the burst's start;
// a burst longer than that goes on through a carrier until its source has nothing more, and
// the carrier is let go. splice must not block:
// Asio makes a socket's descriptor non-blocking before its first asynchronous operation, and
// both directions start with one (the peek) on their source before either moves a byte, so
// both descriptors are non-blocking by then, without two more system calls per tunnel.
asio::awaitable<void> pump_ready(tcp::socket& from, tcp::socket& to, Tunnel& tunnel) {
    // The wait peeks at one byte rather than waiting for readiness alone: a peek is tried at
    // once, so data that came just before the wait is not missed.
    char peek = 0;
    for (;;) {
        auto [wec, wn] = co_await from.async_receive(asio::buffer(&peek, 1),
                                                     tcp::socket::message_peek, use_tuple);
        (void)wn;
        if (tunnel.failed) {
            co_return;
        }
        if (wec && wec != asio::error::eof) {
            tunnel.fail(wec);
            co_return;
        }
        switch (co_await copy_burst_start(from, to, tunnel)) {
            case Burst::ended:
                co_return;
            case Burst::drained:
                continue;
            case Burst::more:
                break;
        }
        Carrier carrier;
        for (;;) {
            error_code ec = carrier.fill(from);
            if (direction_ended(ec, to, tunnel)) {
                co_return;
            }
            if (ec) {
                break;  // nothing more for now: the carrier goes back, the direction waits
            }
            while (carrier.held() > 0) {
                error_code dec = carrier.drain(to);
                if (would_block(dec)) {
                    auto waiting = carrier.drain_when_ready(to);
                    dec = co_await std::move(waiting);
                    if (tunnel.failed) {
                        co_return;
                    }
                }
                if (dec) {
                    tunnel.fail(dec);
                    co_return;
                }
            }
        }
    }
}

// Completion-based (IOCP): a read needs its buffer posted in advance, so a direction keeps
// one, small at first and grown while the transfer stays bulk.
asio::awaitable<void> pump_posted(tcp::socket& from, tcp::socket& to, Tunnel& tunnel) {
    std::size_t size = kFirstChunk;
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), size), use_tuple);
        if (tunnel.failed || direction_ended(ec, to, tunnel)) {
            co_return;
        }
        auto [wec, written] =
            co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
        (void)written;
        if (tunnel.failed) {
            co_return;
        }
        if (wec) {
            tunnel.fail(wec);
            co_return;
        }
        if (n == size && size < kChunk) {
            size = std::min(size * 4, kChunk);
            buffer = std::make_unique_for_overwrite<char[]>(size);
        }
    }
}

}  // namespace

}  // namespace sbx::proxy
