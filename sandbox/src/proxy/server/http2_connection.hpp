// The nghttp2 side of an HTTP/2 client connection: the session and its callbacks, the loops
// that feed it the client's bytes and write out its frames, and what a stream's tasks ask of it
// (frames to submit, credit to hand back, room for the client's data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nghttp2/nghttp2.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "proxy/server/context.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/server/http2_stream.hpp"

namespace sbx::proxy {

// nghttp2's objects, each freed by its own function on whatever path its owner ends.
template <auto Free>
struct Http2Freed {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
  public:
    // What serves one stream once its request head is in: it runs on the connection's strand
    // and keeps the connection alive for as long as it runs.
    using StreamTask = boost::asio::awaitable<void> (*)(std::shared_ptr<Http2Connection>,
                                                        std::shared_ptr<Http2Stream>);

    Http2Connection(boost::asio::ip::tcp::socket client, std::shared_ptr<const ProxyContext> ctx,
                    StreamTask task);
    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;
    ~Http2Connection() = default;

    boost::asio::awaitable<void> run(std::string first_bytes);

    const ProxyContext& context() const { return *ctx_; }
    bool over() const { return over_; }
    // A stream's task runs from `track` to `untrack`: the connection's end reaches it even
    // once the session has let go of it.
    void track(const std::shared_ptr<Http2Stream>& st) { live_.insert(st); }
    void untrack(const std::shared_ptr<Http2Stream>& st) { live_.erase(st); }

    // Submits the final response head; its body (if any) is what the stream's outbound gets.
    void respond(Http2Stream& st, const boost::beast::http::fields& fields, unsigned status,
                 bool with_body);
    // The proxy's own answer, as HTTP/1 gives it: same status, content-type and body. It ends
    // the stream, not the connection.
    void refuse(Http2Stream& st, Refusal& res);
    // Submits an interim (1xx) head, which leaves the stream open for the final one. False when
    // the stream can no longer be answered.
    bool interim(Http2Stream& st, const boost::beast::http::fields& fields, unsigned status);
    void reset(Http2Stream& st, std::uint32_t code);
    // `n` bytes of the client's data are done with: its windows open by them.
    void consume(Http2Stream& st, std::size_t n);
    // The client's data of a stream that nobody takes any more: its window opens again at once.
    void drop_inbound(Http2Stream& st);

    // Room for the next read from a stream's target: what the stream and the connection may
    // still hold for the client, at most one chunk; 0 when the stream must wait.
    std::size_t room_for(const Http2Stream& st) const;
    boost::asio::awaitable<void> wait_for_room(Http2Stream& st);
    // Room promised to a read from a target now under way.
    void promise(std::size_t room) { promised_out_ += room; }
    // The read that `room` was promised to is over, with `n` bytes for the client.
    void fill_out(Http2Stream& st, std::size_t room, const char* data, std::size_t n);
    // The stream's outbound has grown or ended: the session sends it as the windows let it.
    void pass_on(Http2Stream& st);

  private:
    bool start_session();
    boost::asio::awaitable<void> read_loop(std::string first_bytes);
    boost::asio::awaitable<void> write_loop();
    void end_streams();
    void close_stream(Http2Stream& st);
    int stop_block(Http2Stream& st);
    void add_out(Http2Stream& st, const char* data, std::size_t n);
    void take_out(std::size_t n);
    std::shared_ptr<Http2Stream> find(std::int32_t id) {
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

    boost::asio::ip::tcp::socket client_;
    std::shared_ptr<const ProxyContext> ctx_;
    StreamTask task_;
    Http2Signal write_signal_;
    std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    // Streams whose tasks still run, whether or not the session still knows them: a stream
    // both sides have ended may still be writing the client's last bytes to its target.
    std::set<std::shared_ptr<Http2Stream>> live_;
    // Bytes held for the client across all streams, and room promised to reads in progress.
    std::size_t held_out_ = 0;
    std::size_t promised_out_ = 0;
    Http2Signal room_signal_;  // the connection's outbound fell below its bound, or a stream closed
    bool over_ = false;
    // Last, so that it goes first: nothing of the session outlives the state it was told of.
    std::unique_ptr<nghttp2_session, Http2Freed<&nghttp2_session_del>> session_;
};

}  // namespace sbx::proxy
