// The nghttp2 adapter of an HTTP/2 client connection: frames in become calls on streams, what the
// streams have for the client becomes frames out.
#include "proxy/server/http2_connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.hpp"
#include "platform/memory.hpp"
#include "proxy/server/http2_session.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Flow-control windows the proxy grants. A stream's window bounds what the proxy may have to
// hold of that stream's request body or tunnel data before the target has taken it; the
// connection's bounds the sum over all streams.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// What all streams of one connection hold for the client together: no more than the client may
// have in flight towards the proxy. Past it every stream stops reading from its target until
// the client has taken some, however many streams are open.
constexpr std::size_t kConnectionOutbound = kConnectionWindow;
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Per header field, as HTTP/2 counts a header list's size (RFC 9113 section 6.5.2).
constexpr std::size_t kFieldOverhead = 32;
// A head a little past kHeaderLimit is read to its end for the 431 answer. A block that goes on
// far past it (a few bytes on the wire can name one large field of the dynamic table thousands
// of times) stops being checked field by field: its stream is reset instead.
constexpr std::size_t kHeaderCeiling = 2 * kHeaderLimit;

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

using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, Http2Freed<&nghttp2_session_callbacks_del>>;
using OptionPtr = std::unique_ptr<nghttp2_option, Http2Freed<&nghttp2_option_del>>;

}  // namespace

Http2Connection::Http2Connection(tcp::socket client, std::shared_ptr<const ProxyContext> ctx,
                                 StreamTask task)
    : client_(std::move(client)),
      ctx_(std::move(ctx)),
      task_(task),
      write_signal_(client_.get_executor()),
      room_signal_(client_.get_executor()) {}

bool Http2Connection::start_session() {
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

asio::awaitable<void> Http2Connection::run(std::string first_bytes) {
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

asio::awaitable<void> Http2Connection::read_loop(std::string first_bytes) {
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
    std::vector<char> buf(kHttp2ReadChunk);
    for (;;) {
        auto [ec, n] = co_await client_.async_read_some(asio::buffer(buf), use_tuple);
        if (ec || !feed(buf.data(), n)) {
            co_return;
        }
    }
}

asio::awaitable<void> Http2Connection::write_loop() {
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
void Http2Connection::end_streams() {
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
void Http2Connection::close_stream(Http2Stream& st) {
    st.close();
    st.close_upstream();
    drop_inbound(st);
    held_out_ -= st.pending_out();
    st.outbound = std::string();
    st.out_pos = 0;
    st.in_signal.notify();
    st.out_signal.notify();
    room_signal_.notify();
}

void Http2Connection::drop_inbound(Http2Stream& st) {
    consume(st, st.inbound.size());
    st.inbound = std::string();
    st.discarding = true;
}

std::size_t Http2Connection::room_for(const Http2Stream& st) const {
    const std::size_t own = kHttp2OutboundHigh - std::min(kHttp2OutboundHigh, st.pending_out());
    const std::size_t used = held_out_ + promised_out_;
    const std::size_t shared = kConnectionOutbound - std::min(kConnectionOutbound, used);
    return std::min({kHttp2ReadChunk, own, shared});
}

void Http2Connection::pass_on(Http2Stream& st) {
    nghttp2_session_resume_data(session_.get(), st.id());
    write_signal_.notify();
}

asio::awaitable<void> Http2Connection::wait_for_room(Http2Stream& st) {
    trim_http2_buffer(st.outbound);
    if (st.pending_out() >= kHttp2OutboundHigh) {
        co_await st.out_signal.wait();
    } else {
        co_await room_signal_.wait();
    }
}

void Http2Connection::fill_out(Http2Stream& st, std::size_t room, const char* data, std::size_t n) {
    const bool was_full = held_out_ + promised_out_ >= kConnectionOutbound;
    promised_out_ -= room;
    add_out(st, data, n);
    if (was_full && held_out_ + promised_out_ < kConnectionOutbound) {
        room_signal_.notify();
    }
}

void Http2Connection::add_out(Http2Stream& st, const char* data, std::size_t n) {
    if (over_ || !st.open_to_session()) {
        return;
    }
    st.append_out(data, n);
    held_out_ += n;
}

// `n` bytes went out to the client: streams waiting for the connection's room may read again.
void Http2Connection::take_out(std::size_t n) {
    const bool was_full = held_out_ + promised_out_ >= kConnectionOutbound;
    held_out_ -= n;
    if (was_full && held_out_ + promised_out_ < kConnectionOutbound) {
        room_signal_.notify();
    }
}

void Http2Connection::consume(Http2Stream& st, std::size_t n) {
    if (!over_ && n != 0) {
        // A closed stream's window went with it; the connection's still counts the bytes.
        if (st.closed() || nghttp2_session_consume(session_.get(), st.id(), n) != 0) {
            nghttp2_session_consume_connection(session_.get(), n);
        }
        write_signal_.notify();
    }
}

void Http2Connection::reset(Http2Stream& st, std::uint32_t code) {
    if (!over_ && st.open_to_session()) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id(), code);
        write_signal_.notify();
    }
}

// Stops the processing of a field block that has gone too far: the library decodes the rest
// only to keep its table, without checking or passing on a field, and resets the stream with
// the code submitted here instead of its own INTERNAL_ERROR.
int Http2Connection::stop_block(Http2Stream& st) {
    st.fields = {};
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id(),
                              NGHTTP2_ENHANCE_YOUR_CALM);
    write_signal_.notify();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

namespace {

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

}  // namespace

void Http2Connection::respond(Http2Stream& st, const http::fields& fields, unsigned status,
                              bool with_body) {
    if (over_ || !st.open_to_session()) {
        return;
    }
    const ResponseBlock block(fields, status);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_outbound;
    nghttp2_submit_response(session_.get(), st.id(), block.data(), block.size(),
                            with_body ? &provider : nullptr);
    write_signal_.notify();
}

bool Http2Connection::interim(Http2Stream& st, const http::fields& fields, unsigned status) {
    if (over_ || !st.open_to_session()) {
        return false;
    }
    const ResponseBlock block(fields, status);
    if (nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, st.id(), nullptr, block.data(),
                               block.size(), nullptr) < 0) {
        return false;
    }
    ++st.interims;
    write_signal_.notify();
    return true;
}

void Http2Connection::refuse(Http2Stream& st, Refusal& res) {
    st.complete_answer();
    add_out(st, res.body().data(), res.body().size());
    st.queue_end();
    respond(st, res.base(), res.result_int(), true);
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c.streams_[frame->hd.stream_id] =
            std::make_shared<Http2Stream>(frame->hd.stream_id, c.client_.get_executor());
    }
    return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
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
int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (!st) {
        return 0;
    }
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end) {
            st->end_client();
        }
        // Started after this read's frames are processed: a stream reset in the same read
        // never starts.
        asio::co_spawn(
            c.client_.get_executor(),
            [self = c.shared_from_this(), st]() { return self->task_(self, st); }, asio::detached);
        return 0;
    }
    if (end && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        st->end_client();
        st->in_signal.notify();
    }
    return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                   const std::uint8_t* data, std::size_t len, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    auto st = c.find(id);
    if (!st || st->complete() || st->discarding) {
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

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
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
    st->end_sent();
    if (st->complete() && nghttp2_session_get_stream_remote_close(session, st->id()) == 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id(), NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Http2Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int,
                                       void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    auto st = c.find(frame->hd.stream_id);
    if (st && frame->hd.type == NGHTTP2_HEADERS && st->interims > 0) {
        --st->interims;
        st->out_signal.notify();
    }
    return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code,
                                     void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) {
        return 0;
    }
    auto st = it->second;
    c.streams_.erase(it);
    // Both sides ended their sending: what the client sent last may still be on its way to
    // the target. Any other end is a reset, whatever its code and whichever side sent it (or
    // the one after a complete answer): the stream stops at once and lets go of its target.
    if (!st->forget(code)) {
        c.close_stream(*st);
    }
    st->in_signal.notify();
    st->out_signal.notify();
    return 0;
}

ssize_t Http2Connection::read_outbound(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                                       std::size_t length, std::uint32_t* flags,
                                       nghttp2_data_source*, void* self) {
    auto& c = *static_cast<Http2Connection*>(self);
    auto st = c.find(id);
    if (!st) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::size_t n = std::min(length, st->pending_out());
    if (n == 0 && !st->end_queued()) {
        return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, st->outbound.data() + st->out_pos, n);
    st->out_pos += n;
    c.take_out(n);
    if (st->pending_out() == 0) {
        st->outbound.clear();
        st->out_pos = 0;
        if (st->end_queued()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
    }
    st->out_signal.notify();
    return static_cast<ssize_t>(n);
}

}  // namespace sbx::proxy
