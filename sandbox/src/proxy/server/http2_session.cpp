// HTTP/2 with prior knowledge: each stream judged and served as it would be over HTTP/1.1.
#include "proxy/server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ascii.hpp"
#include "platform/memory.hpp"
#include "proxy/server/connect.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/server/http_reply.hpp"
#include "proxy/wire/http2_request.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Flow-control windows the proxy grants. A stream's window bounds what the proxy may have to
// hold of that stream's request body or tunnel data before the target has taken it; the
// connection's bounds the sum over all streams.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// What a stream holds of its answer (or tunnel data) for the client before it stops reading
// from the target: bytes leave only as fast as the client's windows let them.
constexpr std::size_t kOutboundHigh = 64 * 1024;
// What all streams of one connection hold for the client together: no more than the client may
// have in flight towards the proxy. Past it every stream stops reading from its target until
// the client has taken some, however many streams are open.
constexpr std::size_t kConnectionOutbound = kConnectionWindow;
constexpr std::size_t kReadChunk = 16 * 1024;
// Interim answers of a stream waiting to go out: its origin is read no further until they have.
constexpr std::size_t kInterimBacklog = 1;
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Per header field, as HTTP/2 counts a header list's size (RFC 9113 section 6.5.2).
constexpr std::size_t kFieldOverhead = 32;
// A head a little past kHeaderLimit is read to its end for the 431 answer. A block that goes on
// far past it (a few bytes on the wire can name one large field of the dynamic table thousands
// of times) stops being checked field by field: its stream is reset instead.
constexpr std::size_t kHeaderCeiling = 2 * kHeaderLimit;

// Gives back what a buffer grew to once it is empty.
void trim(std::string& s) {
    if (s.empty() && s.capacity() > kReadChunk) {
        s = std::string();
    }
}

// Wakes the coroutine that waits on it. Everything of one connection runs on its strand, so a
// waiter checks its condition and starts waiting without anything happening in between.
class Signal {
  public:
    explicit Signal(const asio::any_io_executor& ex)
        : timer_(ex, asio::steady_timer::time_point::max()) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait() {
        auto [ec] = co_await timer_.async_wait(use_tuple);
        (void)ec;
    }

  private:
    asio::steady_timer timer_;
};

struct Stream {
    Stream(std::int32_t stream_id, const asio::any_io_executor& ex)
        : id(stream_id), in_signal(ex), out_signal(ex) {}

    std::int32_t id;
    std::vector<Http2Field> fields;  // the request head as it arrives
    std::size_t head_size = 0;
    std::size_t trailer_size = 0;
    // Request body or tunnel data from the client, not yet taken by the target. Its size is
    // bounded by the stream's window: the client gets more window only once it is taken.
    std::string inbound;
    bool in_ended = false;  // the client's END_STREAM
    // Nothing takes the client's data any more: its window opens again as it arrives.
    bool discarding = false;
    // Answer or tunnel data for the client, waiting for its windows.
    std::string outbound;
    std::size_t out_pos = 0;
    bool out_eof = false;      // END_STREAM follows the last of outbound
    bool answered = false;     // the proxy's END_STREAM has gone out
    std::size_t interims = 0;  // interim heads submitted, not yet gone out
    // A complete answer makes the proxy stop listening to the stream: whatever the client
    // still sends is not wanted, and the stream is reset with NO_ERROR (RFC 9113 section 8.1).
    bool reset_after_answer = false;
    bool closed = false;  // reset, or the connection ended: nothing more flows either way
    bool gone = false;    // the session has let go of the stream
    std::optional<tcp::socket> upstream;
    Signal in_signal;   // inbound grew, the client ended its side, or the stream closed
    Signal out_signal;  // outbound shrank, an interim head went out, or the stream closed

    std::size_t pending_out() const { return outbound.size() - out_pos; }
    void append_out(const char* data, std::size_t n) {
        if (out_pos != 0) {
            outbound.erase(0, out_pos);
            out_pos = 0;
        }
        outbound.append(data, n);
    }
    void close_upstream() {
        if (upstream) {
            error_code ignored;
            upstream->close(ignored);
        }
    }
};

// HTTP/1 fields that describe one connection, not the message: they do not go on to an HTTP/2
// client (RFC 9113 section 8.2.2).
bool is_hop_by_hop(std::string_view lower, const std::vector<std::string>& named) {
    static constexpr std::string_view kFixed[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};
    return std::find(std::begin(kFixed), std::end(kFixed), lower) != std::end(kFixed) ||
           std::find(named.begin(), named.end(), lower) != named.end();
}

// The names a Connection field lists, lower case.
std::vector<std::string> connection_options(const http::fields& fields) {
    std::vector<std::string> names;
    for (const auto& f : fields) {
        if (f.name() != http::field::connection) {
            continue;
        }
        std::string_view value = f.value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            std::string name = ascii::to_lower(item);
            if (!name.empty()) {
                names.push_back(std::move(name));
            }
        }
    }
    return names;
}

// Once connections have ended, what their streams held goes back to the system: within a second
// of any end, and at most once a second however many end together (a pass over the heap is not
// free).
void release_memory_soon(const asio::any_io_executor& ex) {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) {
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(1));
    timer->async_wait([timer](const error_code&) {
        pending = false;
        platform::release_free_memory();
    });
}

// nghttp2's objects, each freed by its own function on whatever path its owner ends.
template <auto Free>
struct Freed {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using SessionPtr = std::unique_ptr<nghttp2_session, Freed<&nghttp2_session_del>>;
using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, Freed<&nghttp2_session_callbacks_del>>;
using OptionPtr = std::unique_ptr<nghttp2_option, Freed<&nghttp2_option_del>>;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket client, std::shared_ptr<const ProxyContext> ctx)
        : client_(std::move(client)),
          ctx_(std::move(ctx)),
          write_signal_(client_.get_executor()),
          room_signal_(client_.get_executor()) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    asio::awaitable<void> run(std::string first_bytes);

  private:
    class StreamAnswer;
    class StreamBody;
    class StreamExchange;

    bool start_session();
    asio::awaitable<void> read_loop(std::string first_bytes);
    asio::awaitable<void> write_loop();
    void end_streams();
    void close_stream(Stream& st);

    asio::awaitable<void> serve_stream(std::shared_ptr<Stream> st);
    asio::awaitable<void> answer_stream(std::shared_ptr<Stream> st);
    asio::awaitable<void> serve_forward(std::shared_ptr<Stream> st, RequestHead head);
    asio::awaitable<void> serve_tunnel(std::shared_ptr<Stream> st, std::string target);
    asio::awaitable<error_code> tunnel_up(std::shared_ptr<Stream> st);
    asio::awaitable<error_code> tunnel_down(std::shared_ptr<Stream> st);

    void respond(Stream& st, const http::fields& fields, unsigned status, bool with_body);
    void refuse(Stream& st, Refusal& res);
    bool interim(Stream& st, const http::fields& fields, unsigned status);
    void reset(Stream& st, std::uint32_t code);
    int stop_block(Stream& st);
    void consume(Stream& st, std::size_t n);
    void drop_inbound(Stream& st);

    std::size_t room_for(const Stream& st) const;
    asio::awaitable<void> wait_for_room(Stream& st);
    void fill_out(Stream& st, std::size_t room, const char* data, std::size_t n);
    void add_out(Stream& st, const char* data, std::size_t n);
    void take_out(std::size_t n);
    void pass_on(Stream& st) {
        nghttp2_session_resume_data(session_.get(), st.id);
        write_signal_.notify();
    }
    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t flags, void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                             const std::uint8_t* data, std::size_t len, void* self);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                                 void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
    static ssize_t read_outbound(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                 void* self);

    tcp::socket client_;
    std::shared_ptr<const ProxyContext> ctx_;
    Signal write_signal_;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Streams whose tasks still run, whether or not the session still knows them: a stream
    // both sides have ended may still be writing the client's last bytes to its target.
    std::set<std::shared_ptr<Stream>> live_;
    // Bytes held for the client across all streams, and room promised to reads in progress.
    std::size_t held_out_ = 0;
    std::size_t promised_out_ = 0;
    Signal room_signal_;  // the connection's outbound fell below its bound, or a stream closed
    bool over_ = false;
    // Last, so that it goes first: nothing of the session outlives the state it was told of.
    SessionPtr session_;
};

bool Connection::start_session() {
    nghttp2_session_callbacks* made_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&made_callbacks) != 0) {
        return false;
    }
    const CallbacksPtr callbacks(made_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(), &on_frame_not_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &on_stream_close);
    nghttp2_option* made_option = nullptr;
    if (nghttp2_option_new(&made_option) != 0) {
        return false;
    }
    const OptionPtr option(made_option);
    // Window updates follow what the targets have taken, not what has arrived: that is what
    // bounds a stream's buffer.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    nghttp2_session* made_session = nullptr;
    if (nghttp2_session_server_new2(&made_session, callbacks.get(), this, option.get()) != 0) {
        return false;
    }
    session_.reset(made_session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
    };
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
        0) {
        return false;
    }
    return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
}

asio::awaitable<void> Connection::run(std::string first_bytes) {
    if (!start_session()) {
        co_return;
    }
    // Either loop ending ends the connection: the client went away or broke the protocol
    // (reading), or the session has nothing more to say (writing, after a GOAWAY).
    auto both = read_loop(std::move(first_bytes)) || write_loop();
    co_await std::move(both);
    over_ = true;
    error_code ignored;
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    end_streams();
    release_memory_soon(client_.get_executor());
}

asio::awaitable<void> Connection::read_loop(std::string first_bytes) {
    auto feed = [this](const char* data, std::size_t n) {
        auto rv = nghttp2_session_mem_recv(session_.get(),
                                           reinterpret_cast<const std::uint8_t*>(data), n);
        write_signal_.notify();
        // A fatal error (a CONTINUATION flood, a broken preface, a flood of frames that want
        // an answer) leaves nothing to serve on this connection.
        return rv >= 0;
    };
    if (!feed(first_bytes.data(), first_bytes.size())) {
        co_return;
    }
    first_bytes = std::string();
    std::vector<char> buf(kReadChunk);
    for (;;) {
        auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), use_tuple);
        if (ec || !feed(buf.data(), n)) {
            co_return;
        }
    }
}

asio::awaitable<void> Connection::write_loop() {
    std::string out;
    for (;;) {
        if (nghttp2_session_want_read(session_.get()) == 0 &&
            nghttp2_session_want_write(session_.get()) == 0) {
            co_return;
        }
        out.clear();
        while (out.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                co_return;
            }
            if (n == 0) {
                break;
            }
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out.empty()) {
            co_await write_signal_.wait();
            continue;
        }
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(out), use_tuple);
        (void)n;
        if (ec) {
            co_return;
        }
    }
}

// The connection is gone: every stream ends with it, and so do their targets, including
// streams the session has already let go of.
void Connection::end_streams() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
        close_stream(*st);
    }
    for (const auto& st : live_) {
        close_stream(*st);
    }
}

// Nothing more flows either way: the target goes, the tasks wake to see it, and what the stream
// held gives back its window and its share of the connection's outbound.
void Connection::close_stream(Stream& st) {
    st.closed = true;
    st.close_upstream();
    drop_inbound(st);
    held_out_ -= st.pending_out();
    st.outbound = std::string();
    st.out_pos = 0;
    st.in_signal.notify();
    st.out_signal.notify();
    room_signal_.notify();
}

// The client's data of a stream that nobody takes any more: its window opens again at once.
void Connection::drop_inbound(Stream& st) {
    consume(st, st.inbound.size());
    st.inbound = std::string();
    st.discarding = true;
}

// Room for the next read from a stream's target: what the stream and the connection may still
// hold for the client, at most one chunk; 0 when the stream must wait.
std::size_t Connection::room_for(const Stream& st) const {
    const std::size_t own = kOutboundHigh - std::min(kOutboundHigh, st.pending_out());
    const std::size_t used = held_out_ + promised_out_;
    const std::size_t shared = kConnectionOutbound - std::min(kConnectionOutbound, used);
    return std::min({kReadChunk, own, shared});
}

asio::awaitable<void> Connection::wait_for_room(Stream& st) {
    trim(st.outbound);
    if (st.pending_out() >= kOutboundHigh) {
        co_await st.out_signal.wait();
    } else {
        co_await room_signal_.wait();
    }
}

// The read that `room` was promised to is over, with `n` bytes for the client.
void Connection::fill_out(Stream& st, std::size_t room, const char* data, std::size_t n) {
    const bool was_full = held_out_ + promised_out_ >= kConnectionOutbound;
    promised_out_ -= room;
    add_out(st, data, n);
    if (was_full && held_out_ + promised_out_ < kConnectionOutbound) {
        room_signal_.notify();
    }
}

void Connection::add_out(Stream& st, const char* data, std::size_t n) {
    if (over_ || st.closed || st.gone) {
        return;
    }
    st.append_out(data, n);
    held_out_ += n;
}

// `n` bytes went out to the client: streams waiting for the connection's room may read again.
void Connection::take_out(std::size_t n) {
    const bool was_full = held_out_ + promised_out_ >= kConnectionOutbound;
    held_out_ -= n;
    if (was_full && held_out_ + promised_out_ < kConnectionOutbound) {
        room_signal_.notify();
    }
}

void Connection::consume(Stream& st, std::size_t n) {
    if (!over_ && n != 0) {
        // A closed stream's window went with it; the connection's still counts the bytes.
        if (st.closed || nghttp2_session_consume(session_.get(), st.id, n) != 0) {
            nghttp2_session_consume_connection(session_.get(), n);
        }
        write_signal_.notify();
    }
}

void Connection::reset(Stream& st, std::uint32_t code) {
    if (!over_ && !st.closed && !st.gone) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, code);
        write_signal_.notify();
    }
}

// Stops the processing of a field block that has gone too far: the library decodes the rest
// only to keep its table, without checking or passing on a field, and resets the stream with
// the code submitted here instead of its own INTERNAL_ERROR.
int Connection::stop_block(Stream& st) {
    st.fields = {};
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_ENHANCE_YOUR_CALM);
    write_signal_.notify();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// A response head for HTTP/2: `status` and `fields` without the HTTP/1 connection's own fields,
// names in lower case.
class ResponseBlock {
  public:
    ResponseBlock(const http::fields& fields, unsigned status) {
        owned_.emplace_back(":status", std::to_string(status));
        const auto named = connection_options(fields);
        for (const auto& f : fields) {
            std::string name = ascii::to_lower(f.name_string());
            if (is_hop_by_hop(name, named)) {
                continue;
            }
            owned_.emplace_back(std::move(name), std::string(f.value()));
        }
        nva_.reserve(owned_.size());
        for (auto& [name, value] : owned_) {
            nva_.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                            reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                            value.size(), NGHTTP2_NV_FLAG_NONE});
        }
    }
    ResponseBlock(const ResponseBlock&) = delete;
    ResponseBlock& operator=(const ResponseBlock&) = delete;

    const nghttp2_nv* data() const { return nva_.data(); }
    std::size_t size() const { return nva_.size(); }

  private:
    std::vector<std::pair<std::string, std::string>> owned_;
    std::vector<nghttp2_nv> nva_;
};

// Submits the final response head; its body (if any) is what the stream's outbound gets.
void Connection::respond(Stream& st, const http::fields& fields, unsigned status, bool with_body) {
    if (over_ || st.closed || st.gone) {
        return;
    }
    const ResponseBlock block(fields, status);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_outbound;
    nghttp2_submit_response(session_.get(), st.id, block.data(), block.size(),
                            with_body ? &provider : nullptr);
    write_signal_.notify();
}

// Submits an interim (1xx) head, which leaves the stream open for the final one. False when the
// stream can no longer be answered.
bool Connection::interim(Stream& st, const http::fields& fields, unsigned status) {
    if (over_ || st.closed || st.gone) {
        return false;
    }
    const ResponseBlock block(fields, status);
    if (nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, st.id, nullptr, block.data(),
                               block.size(), nullptr) < 0) {
        return false;
    }
    ++st.interims;
    write_signal_.notify();
    return true;
}

// The proxy's own answer, as HTTP/1 gives it: same status, content-type and body. It ends the
// stream, not the connection.
void Connection::refuse(Stream& st, Refusal& res) {
    st.reset_after_answer = true;
    add_out(st, res.body().data(), res.body().size());
    st.out_eof = true;
    respond(st, res.base(), res.result_int(), true);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Connection*>(self);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c.streams_[frame->hd.stream_id] =
            std::make_shared<Stream>(frame->hd.stream_id, c.client_.get_executor());
    }
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                          std::uint8_t, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (frame->hd.type != NGHTTP2_HEADERS || !st) {
        return 0;
    }
    const std::size_t size = namelen + valuelen + kFieldOverhead;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        // Trailers are not passed on, and not read past the bound of a head either.
        st->trailer_size += size;
        return st->trailer_size > kHeaderLimit ? c.stop_block(*st) : 0;
    }
    st->head_size += size;
    if (st->head_size > kHeaderCeiling) {
        return c.stop_block(*st);
    }
    if (st->head_size > kHeaderLimit) {
        // The same bound as an HTTP/1 head, with the same answer (431) once the block is
        // through; nothing more of it is kept.
        st->fields = {};
        return 0;
    }
    st->fields.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                          std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
}

// Acts on a request head only once the whole HEADERS block has arrived and passed the
// library's checks: the per-field callback runs before those.
int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (!st) {
        return 0;
    }
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        st->in_ended = end;
        // Started after this read's frames are processed: a stream reset in the same read
        // never starts.
        asio::co_spawn(
            c.client_.get_executor(),
            [self = c.shared_from_this(), st]() { return self->serve_stream(st); }, asio::detached);
        return 0;
    }
    if (end && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        st->in_ended = true;
        st->in_signal.notify();
    }
    return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                              const std::uint8_t* data, std::size_t len, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(id);
    if (!st || st->reset_after_answer || st->discarding) {
        // Nobody takes these bytes: the window they used opens again at once.
        if (nghttp2_session_consume(session, id, len) != 0) {
            nghttp2_session_consume_connection(session, len);
        }
        return 0;
    }
    st->inbound.append(reinterpret_cast<const char*>(data), len);
    st->in_signal.notify();
    return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (!st || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) {
        return 0;
    }
    // Interim heads go out before the final one, in the order submitted.
    if (frame->hd.type == NGHTTP2_HEADERS && st->interims > 0) {
        --st->interims;
        st->out_signal.notify();
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    st->answered = true;
    if (st->reset_after_answer && nghttp2_session_get_stream_remote_close(session, st->id) == 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (st && frame->hd.type == NGHTTP2_HEADERS && st->interims > 0) {
        --st->interims;
        st->out_signal.notify();
    }
    return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) {
        return 0;
    }
    auto st = it->second;
    c.streams_.erase(it);
    st->gone = true;
    // Both sides ended their sending: what the client sent last may still be on its way to
    // the target. Any other end is a reset, whatever its code and whichever side sent it (or
    // the one after a complete answer): the stream stops at once and lets go of its target.
    const bool both_ended = code == NGHTTP2_NO_ERROR && st->in_ended && st->answered;
    if (!both_ended || st->reset_after_answer) {
        c.close_stream(*st);
    }
    st->in_signal.notify();
    st->out_signal.notify();
    return 0;
}

ssize_t Connection::read_outbound(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                  void* self) {
    auto& c = *static_cast<Connection*>(self);
    auto st = c.find(id);
    if (!st) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::size_t n = std::min(length, st->pending_out());
    if (n == 0 && !st->out_eof) {
        return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, st->outbound.data() + st->out_pos, n);
    st->out_pos += n;
    c.take_out(n);
    if (st->pending_out() == 0) {
        st->outbound.clear();
        st->out_pos = 0;
        if (st->out_eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
    }
    st->out_signal.notify();
    return static_cast<ssize_t>(n);
}

asio::awaitable<void> Connection::serve_stream(std::shared_ptr<Stream> st) {
    if (st->closed || over_) {
        co_return;
    }
    live_.insert(st);
    auto answering = answer_stream(st);
    co_await std::move(answering);
    st->close_upstream();
    // Whatever the client still sends on this stream has nobody to take it.
    drop_inbound(*st);
    live_.erase(st);
}

asio::awaitable<void> Connection::answer_stream(std::shared_ptr<Stream> st) {
    if (st->head_size > kHeaderLimit) {
        auto res = text_response(http::status::request_header_fields_too_large, "");
        refuse(*st, res);
        co_return;
    }
    auto head = http1_request_head(st->fields, !st->in_ended);
    st->fields = {};
    if (!head) {
        // Malformed in HTTP/2 terms (RFC 9113 section 8.1.1): a stream error, not an answer.
        reset(*st, NGHTTP2_PROTOCOL_ERROR);
        co_return;
    }
    if (head->method() == http::verb::connect) {
        auto tunnel = serve_tunnel(st, std::string(head->target()));
        co_await std::move(tunnel);
    } else {
        auto forwarding = serve_forward(st, std::move(*head));
        co_await std::move(forwarding);
    }
}

// A stream's request body as it goes up: the client's DATA as it has arrived, taken whole,
// while the next DATA gathers for the piece after.
class Connection::StreamBody {
  public:
    StreamBody(Connection& c, Stream& st) : c_(c), st_(st) {}

    asio::awaitable<RequestPiece> read_body() {
        piece_.clear();
        while (st_.inbound.empty() && !st_.in_ended && !st_.closed) {
            trim(piece_);
            trim(st_.inbound);
            co_await st_.in_signal.wait();
        }
        if (st_.closed) {
            co_return RequestPiece{.broken = true};
        }
        piece_.swap(st_.inbound);
        st_.inbound.clear();
        co_return RequestPiece{piece_.data(), piece_.size(), !st_.in_ended || !st_.inbound.empty()};
    }

    // The client's window opens by what the origin has taken (or failed to take).
    void taken(std::size_t n) { c_.consume(st_, n); }

  private:
    Connection& c_;
    Stream& st_;
    std::string piece_;
};

// A stream as relay_response answers on it: interim answers as interim HEADERS (but 100, which
// was the proxy's to give), the final head without the HTTP/1 connection's fields, then the
// body, read from the origin only as fast as the client's windows take it.
class Connection::StreamAnswer {
  public:
    StreamAnswer(Connection& c, Stream& st, bool head_request)
        : c_(c), st_(st), head_request_(head_request) {}

    asio::awaitable<bool> write_interim(http::response<http::buffer_body>& head) {
        const unsigned status = head.result_int();
        if (status == 100) {
            co_return true;
        }
        // No more of the origin is read until the client has been sent what came before.
        while (st_.interims >= kInterimBacklog && !st_.closed) {
            co_await st_.out_signal.wait();
        }
        co_return c_.interim(st_, head.base(), status);
    }

    Result<ResponsePlan, error_code> plan(http::response<http::buffer_body>& res, bool) const {
        if (res.result_int() == 101) {
            return fail(error_code(http::error::bad_version));  // no protocol switch here
        }
        if (auto ec = settle_framing(res.base(), false)) {
            return fail(ec);
        }
        const unsigned status = res.result_int();
        return ResponsePlan{head_request_ || status == 204 || status == 304, false};
    }

    asio::awaitable<bool> write_head(http::response<http::buffer_body>& res,
                                     const ResponsePlan& plan) {
        if (plan.bodiless) {
            st_.reset_after_answer = true;
        }
        c_.respond(st_, res.base(), res.result_int(), !plan.bodiless);
        co_return true;
    }

    void start_body(beast::flat_buffer& buffer, const ResponseParser&) { buffer.shrink_to_fit(); }

    // The body is read no faster than the stream and the connection have room for it: each
    // read takes at most that much from the origin, and a waiting stream keeps no buffers.
    asio::awaitable<BodyPiece> body_piece(beast::flat_buffer& buffer) {
        std::size_t room = 0;
        while (!st_.closed && (room = c_.room_for(st_)) == 0) {
            if (st_.pending_out() < kOutboundHigh) {
                // The connection's room, shared by every stream, may be long in coming: the
                // stream keeps no buffers meanwhile. Its own (the client taking this stream's
                // data) comes back frame by frame, and the buffers are kept for it.
                chunk_ = std::vector<char>();
                buffer.shrink_to_fit();
            }
            co_await c_.wait_for_room(st_);
        }
        if (st_.closed) {
            co_return BodyPiece{};
        }
        c_.promised_out_ += room;
        promised_ = room;
        chunk_.resize(room);
        // Beast reads into `buffer` first: one chunk at most, whatever the room (a chunked
        // body's framing needs whole lines), so what it holds beyond the body is bounded too.
        // With the room reserved, that is one receive of a chunk, not a run of small ones
        // growing from Beast's smallest (each a round trip to the wineserver under Wine).
        buffer.max_size(buffer.size() + kReadChunk);
        buffer.reserve(buffer.size() + kReadChunk);
        co_return BodyPiece{chunk_.data(), room};
    }

    asio::awaitable<bool> write_body(http::response<http::buffer_body>&, const char*, std::size_t n,
                                     bool more) {
        if (promised_ != 0) {
            fill(n);
            if (st_.closed) {
                co_return false;
            }
        }
        if (!more) {
            st_.out_eof = true;
            st_.reset_after_answer = true;
        }
        c_.pass_on(st_);
        co_return true;
    }

    // The head has gone out: a body cut short can only be a reset stream.
    void body_broken(const char*, std::size_t n) {
        fill(n);
        c_.reset(st_, NGHTTP2_INTERNAL_ERROR);
    }

    bool gone() const { return st_.closed; }

  private:
    // The read that room was promised to is over, with `n` bytes of the piece for the client.
    void fill(std::size_t n) {
        c_.fill_out(st_, promised_, chunk_.data(), n);
        promised_ = 0;
    }

    Connection& c_;
    Stream& st_;
    bool head_request_;
    std::vector<char> chunk_;
    std::size_t promised_ = 0;  // room promised to the read in progress
};

// A stream's side of an exchange: the request's body from its DATA, the answer onto it. An
// exchange that fails before its answer starts is answered as for HTTP/1, and so is one whose
// interim head the session would not take.
class Connection::StreamExchange : public StreamBody, public StreamAnswer {
  public:
    StreamExchange(Connection& c, Stream& st, bool head_request)
        : StreamBody(c, st), StreamAnswer(c, st, head_request), c_(c), st_(st) {}

    // A head that could not go leaves the answer, if any, still to come.
    asio::awaitable<bool> head_sent(error_code) { co_return true; }

    // An origin that stopped reading still answers; until then the client's data is dropped.
    asio::awaitable<void> body_done(Upload) {
        c_.drop_inbound(st_);
        co_return;
    }

    void answer_done(const Relayed& relayed) {
        if (relayed.outcome == Download::Failed ||
            (relayed.outcome == Download::ClientGone && !st_.closed)) {
            auto res = failed_exchange_answer(relayed.failure);
            c_.refuse(st_, res);
        }
    }

  private:
    Connection& c_;
    Stream& st_;
};

asio::awaitable<void> Connection::serve_forward(std::shared_ptr<Stream> st, RequestHead head) {
    auto opening = open_forward(head, *ctx_);
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        refuse(*st, *refusal);
        co_return;
    }
    auto& start = std::get<ForwardStart>(opened);
    if (st->closed) {
        co_return;
    }
    st->upstream.emplace(std::move(start.upstream));
    if (!st->in_ended && expects_continue(head)) {
        interim(*st, http::fields{}, 100);
    }
    const bool head_request = head.method() == http::verb::head;
    OutgoingRequest request(std::move(start.outgoing), !(st->in_ended && st->inbound.empty()));
    StreamExchange front(*this, *st, head_request);
    auto running = run_exchange(*st->upstream, request, front, head_request);
    co_await std::move(running);
}

asio::awaitable<void> Connection::serve_tunnel(std::shared_ptr<Stream> st, std::string target) {
    auto opening = open_tunnel(target, *ctx_);
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        refuse(*st, *refusal);
        co_return;
    }
    if (st->closed) {
        co_return;
    }
    st->upstream.emplace(std::move(std::get<tcp::socket>(opened)));
    // 200 without END_STREAM: from here on the stream is the tunnel (RFC 9113 section 8.5).
    respond(*st, http::fields{}, 200, true);
    auto both = tunnel_up(st) && tunnel_down(st);
    auto [up, down] = co_await std::move(both);
    if (up || down) {
        report_tunnel_error(*ctx_, up ? up : down);
    }
}

// Client to target. The client's END_STREAM half-closes towards the target.
asio::awaitable<error_code> Connection::tunnel_up(std::shared_ptr<Stream> st) {
    std::string piece;
    for (;;) {
        while (st->inbound.empty() && !st->in_ended && !st->closed) {
            trim(piece);
            trim(st->inbound);
            co_await st->in_signal.wait();
        }
        if (st->closed) {
            co_return error_code{};
        }
        if (st->inbound.empty()) {
            error_code ignored;
            st->upstream->shutdown(tcp::socket::shutdown_send, ignored);
            co_return error_code{};
        }
        piece.swap(st->inbound);
        st->inbound.clear();
        auto [ec, n] = co_await asio::async_write(*st->upstream, asio::buffer(piece), use_tuple);
        (void)n;
        // Taken or not, the bytes are done with: the client's window opens by them.
        consume(*st, piece.size());
        if (st->closed) {
            co_return error_code{};
        }
        if (ec) {
            reset(*st, NGHTTP2_CONNECT_ERROR);
            st->close_upstream();
            co_return ec;
        }
        piece.clear();
    }
}

// Target to client, never faster than the client's windows. The target's end of sending ends
// the stream; a failure resets it.
asio::awaitable<error_code> Connection::tunnel_down(std::shared_ptr<Stream> st) {
    std::vector<char> chunk;
    for (;;) {
        std::size_t room = 0;
        while (!st->closed && (room = room_for(*st)) == 0) {
            chunk = std::vector<char>();
            co_await wait_for_room(*st);
        }
        if (st->closed) {
            co_return error_code{};
        }
        promised_out_ += room;
        chunk.resize(room);
        auto [ec, n] = co_await st->upstream->async_read_some(asio::buffer(chunk), use_tuple);
        fill_out(*st, room, chunk.data(), n);
        if (st->closed) {
            co_return error_code{};
        }
        if (ec == asio::error::eof) {
            st->out_eof = true;
            pass_on(*st);
            co_return error_code{};
        }
        if (ec) {
            reset(*st, NGHTTP2_CONNECT_ERROR);
            st->close_upstream();
            co_return ec;
        }
        pass_on(*st);
    }
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket client, std::string first_bytes,
                                  std::shared_ptr<const ProxyContext> ctx) {
    auto connection = std::make_shared<Connection>(std::move(client), std::move(ctx));
    auto running = connection->run(std::move(first_bytes));
    co_await std::move(running);
}

}  // namespace sbx::proxy
