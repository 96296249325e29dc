// Several HTTP/2 streams at once on one client connection to the live proxy of this process
// (its two-thread runtime): each is judged, forwarded on an upstream connection of its own and
// answered on its own stream, while the others are in flight on the same connection.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_proxy/proxy_fixture.hpp"

namespace sbx::testing {
namespace {

// Answers every request on the connection with its target as the body.
void answer_with_target(tcp::socket& s) {
    // One buffer serves the whole connection: a read may take in bytes beyond the current request,
    // and they must still be there for the next pass.
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        // A new message for each pass, so no field or body of the previous request carries over.
        http::request<http::string_body> req;
        http::read(s, buffer, req, ec);
        // The peer closing the connection also arrives here as an error, and is the ordinary way
        // out of the loop.
        if (ec) {
            return;
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        // The space is written even when the body is empty, so a GET of /stream-0 is answered with
        // "/stream-0 " and the test expects that trailing space.
        res.body() = std::string(req.target()) + " " + req.body();
        // Sets the length from the body, so it must come after the body is filled in; on a
        // connection that stays open the reader needs it to find the end of the answer.
        res.prepare_payload();
        res.keep_alive(req.keep_alive());
        http::write(s, res, ec);
        if (ec || !req.keep_alive()) {
            return;
        }
    }
}

struct Answer {
    std::string status;
    std::string body;
    // Set by on_close alone; run() waits until it is true for every entry.
    bool closed = false;
    // Zero is HTTP/2's "no error" and also the initial value, so it says something only once
    // closed is true.
    std::uint32_t error = 0;
};

// An nghttp2 client session over a blocking socket.
class Http2Client {
  public:
    explicit Http2Client(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        nghttp2_session_callbacks* callbacks = nullptr;
        EXPECT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Client::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Client::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Client::on_close);
        nghttp2_session* session = nullptr;
        // The session keeps its own copy of the callbacks, which is why they can be deleted on the
        // next line. It also keeps this pointer, which self() turns back into the client.
        EXPECT_EQ(nghttp2_session_client_new(&session, callbacks, this), 0);
        nghttp2_session_callbacks_del(callbacks);
        session_.reset(session);
        // A client must open the connection with a SETTINGS frame, even an empty one. It is only
        // queued here; run() sends it.
        EXPECT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
    }

    // A GET of the target through the proxy; its stream's number.
    std::int32_t get(const std::string& authority, const std::string& path) {
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
        std::vector<nghttp2_nv> nva;
        // Taken by reference because nva stores bare pointers into these strings; copies made per
        // pass would be gone before the submit.
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        // With no data provider the request ends with its header block. Nothing is written to the
        // socket yet, so several calls before run() put their streams on the connection together.
        const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(),
                                                       nva.size(), nullptr, nullptr);
        EXPECT_GT(id, 0);
        // Creates the entry at once, so that all_closed() counts this stream before any frame for
        // it has arrived; without it run() could return too early.
        answers_[id];
        return id;
    }

    // Exchanges frames until every stream asked for has closed.
    const std::map<std::int32_t, Answer>& run() {
        char buf[16384];
        for (;;) {
            // Everything the session has queued goes out before the blocking read below; otherwise
            // both ends could wait for each other.
            for (;;) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_.get(), &data);
                EXPECT_GE(n, 0);
                if (n <= 0) {
                    break;
                }
                asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
            }
            // Checked before reading, because once the last stream has closed the proxy may have
            // nothing more to send and the read would block.
            if (all_closed()) {
                return answers_;
            }
            error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(buf), ec);
            if (ec) {
                ADD_FAILURE() << "the connection ended first: " << ec.message();
                return answers_;
            }
            // Runs the callbacks below, which fill answers_, and may queue replies such as a
            // SETTINGS acknowledgement for the next pass to send.
            const auto used = nghttp2_session_mem_recv(
                session_.get(), reinterpret_cast<const std::uint8_t*>(buf), got);
            EXPECT_EQ(static_cast<std::int64_t>(used), static_cast<std::int64_t>(got));
        }
    }

  private:
    struct SessionDeleter {
        void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
    };

    bool all_closed() const {
        for (const auto& [id, answer] : answers_) {
            if (!answer.closed) {
                return false;
            }
        }
        return true;
    }

    static Http2Client& self(void* user) { return *static_cast<Http2Client*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            self(user).answers_[frame->hd.stream_id].status.assign(
                reinterpret_cast<const char*>(value), valuelen);
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        // Appended, since one body may come in several DATA frames.
        self(user).answers_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
        auto& answer = self(user).answers_[id];
        answer.closed = true;
        answer.error = error;
        return 0;
    }

    // Declared before socket_, which is built from it and must be destroyed first.
    asio::io_context ioc_;
    tcp::socket socket_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::map<std::int32_t, Answer> answers_;
};

TEST(HttpProxyHttp2, StreamsOfOneConnectionAreServedSideBySide) {
    LiveProxy proxy({"denied.invalid"}, {}, core::DefaultAction::Allow);
    Origin origin(answer_with_target);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Http2Client client(proxy.port());
    constexpr int kStreams = 8;
    std::map<std::int32_t, std::string> path_of;
    for (int i = 0; i < kStreams; ++i) {
        const std::string path = "/stream-" + std::to_string(i);
        path_of[client.get(authority, path)] = path;
    }
    // Queued with the eight allowed requests, so the refusal must reach its own stream without
    // disturbing theirs.
    const std::int32_t denied = client.get("denied.invalid", "/");
    const auto& answers = client.run();
    for (const auto& [id, path] : path_of) {
        const Answer& answer = answers.at(id);
        EXPECT_EQ(answer.error, 0U) << path;
        EXPECT_EQ(answer.status, "200") << path;
        EXPECT_EQ(answer.body, path + " ") << path;
    }
    EXPECT_EQ(answers.at(denied).status, "403");
    // Eight streams must give eight upstream connections; sharing one between streams would give a
    // lower count.
    EXPECT_EQ(origin.accepted(), kStreams);
}

}  // namespace
}  // namespace sbx::testing
