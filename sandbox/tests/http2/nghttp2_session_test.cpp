// nghttp2 as the proxy drives it: a server session fed with a client session's bytes in
// memory, no sockets. It shows that the library links on both targets and that it hands over
// what the proxy's HTTP/2 side builds on: the request's fields as sent, request bodies,
// a CONNECT stream that carries data both ways until each side ends it, and a reset for the
// requests it finds malformed itself.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

std::vector<nghttp2_nv> name_values(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

// What one side has seen and still has to send on one stream.
struct Stream {
    Fields fields;               // received header fields, pseudo-headers included, as sent
    std::string received;        // received DATA
    bool peer_ended = false;     // END_STREAM received
    bool head_complete = false;  // the whole HEADERS block arrived and passed the library's checks
    std::string outgoing;        // DATA still to send
    bool finish = false;         // send END_STREAM once outgoing is drained
    std::uint32_t closed_with = 0;
    bool closed = false;
};

// One endpoint. The server answers a plain request once it has ended with ":status 200" and
// a body naming the method, the path and the request body; it answers CONNECT at once with
// ":status 200" and then echoes the stream's data, ending its side after the client's.
class Endpoint {
  public:
    explicit Endpoint(bool server) : server_(server) {
        nghttp2_session_callbacks* raw = nullptr;
        EXPECT_EQ(nghttp2_session_callbacks_new(&raw), 0);
        std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
        nghttp2_session_callbacks_set_on_header_callback(raw, &Endpoint::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &Endpoint::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Endpoint::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Endpoint::on_close);
        nghttp2_session* s = nullptr;
        EXPECT_EQ(server ? nghttp2_session_server_new(&s, raw, this)
                         : nghttp2_session_client_new(&s, raw, this),
                  0);
        session_.reset(s);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        EXPECT_EQ(nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 1), 0);
    }

    nghttp2_session* session() const { return session_.get(); }
    std::map<std::int32_t, Stream>& streams() { return streams_; }

    std::int32_t request(const Fields& fields, std::string body) {
        auto nva = name_values(fields);
        nghttp2_data_provider provider{};
        provider.read_callback = &Endpoint::read_body;
        bool has_body = !body.empty();
        std::int32_t id = nghttp2_submit_request(session(), nullptr, nva.data(), nva.size(),
                                                 has_body ? &provider : nullptr, nullptr);
        EXPECT_GT(id, 0);
        streams_[id].outgoing = std::move(body);
        streams_[id].finish = true;
        return id;
    }

    // Moves whatever this side wants to send into the other; false when nothing moved.
    bool send_to(Endpoint& peer) {
        bool moved = false;
        for (;;) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session(), &data);
            EXPECT_GE(n, 0);
            if (n <= 0) {
                return moved;
            }
            EXPECT_EQ(nghttp2_session_mem_recv(peer.session(), data, static_cast<std::size_t>(n)),
                      n);
            moved = true;
        }
    }

  private:
    static Endpoint& self(void* user) { return *static_cast<Endpoint*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        self(user).streams_[frame->hd.stream_id].fields.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        auto& me = self(user);
        auto& stream = me.streams_[id];
        stream.received.append(reinterpret_cast<const char*>(data), len);
        if (me.server_ && me.is_connect(stream)) {
            stream.outgoing.append(reinterpret_cast<const char*>(data), len);
            nghttp2_session_resume_data(s, id);
        }
        return 0;
    }

    static int on_frame(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
        auto& me = self(user);
        std::int32_t id = frame->hd.stream_id;
        if (id == 0 || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
            return 0;
        }
        auto& stream = me.streams_[id];
        bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        stream.peer_ended = stream.peer_ended || ended;
        stream.head_complete = stream.head_complete || frame->hd.type == NGHTTP2_HEADERS;
        if (!me.server_) {
            return 0;
        }
        bool connect = me.is_connect(stream);
        if (connect && frame->hd.type == NGHTTP2_HEADERS) {
            respond(s, id);
        } else if (connect && ended) {
            stream.finish = true;
            nghttp2_session_resume_data(s, id);
        } else if (!connect && ended) {
            stream.outgoing = value_of(stream, ":method") + " " + value_of(stream, ":path") + " " +
                              stream.received;
            stream.finish = true;
            respond(s, id);
        }
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
        auto& stream = self(user).streams_[id];
        stream.closed = true;
        stream.closed_with = error;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* user) {
        auto& stream = self(user).streams_[id];
        std::size_t n = std::min(length, stream.outgoing.size());
        std::memcpy(buf, stream.outgoing.data(), n);
        stream.outgoing.erase(0, n);
        if (stream.outgoing.empty() && stream.finish) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else if (n == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }

    static std::string value_of(const Stream& stream, std::string_view name) {
        for (const auto& [n, v] : stream.fields) {
            if (n == name) {
                return v;
            }
        }
        return {};
    }

    bool is_connect(const Stream& stream) const { return value_of(stream, ":method") == "CONNECT"; }

    static void respond(nghttp2_session* s, std::int32_t id) {
        Fields head{{":status", "200"}};
        auto nva = name_values(head);
        nghttp2_data_provider provider{};
        provider.read_callback = &Endpoint::read_body;
        EXPECT_EQ(nghttp2_submit_response(s, id, nva.data(), nva.size(), &provider), 0);
    }

    bool server_;
    SessionPtr session_;
    std::map<std::int32_t, Stream> streams_;
};

void exchange(Endpoint& client, Endpoint& server) {
    for (int round = 0; round < 100; ++round) {
        bool a = client.send_to(server);
        bool b = server.send_to(client);
        if (!a && !b) {
            return;
        }
    }
    ADD_FAILURE() << "the sessions kept talking";
}

struct Case {
    const char* label;
    Fields request;
    std::string body;
    // Whether the server session hands the request over (its fields exactly as sent) or
    // resets the stream itself.
    bool handed_over;
    std::string server_body;
    // What the client gets.
    std::uint32_t closed_with;
    std::string response_body;
};

TEST(Nghttp2Session, ServerSessionHandsOverRequestsAndCarriesTheAnswers) {
    const Case cases[] = {
        {"plain GET, fields in order",
         {{":method", "GET"},
          {":scheme", "http"},
          {":authority", "example.com:8080"},
          {":path", "/a?b=1"},
          {"accept", "*/*"}},
         "",
         true,
         "",
         NGHTTP2_NO_ERROR,
         "GET /a?b=1 "},
        {"POST with a body and its length",
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "example.com"},
          {":path", "/sink"},
          {"content-length", "7"}},
         "payload",
         true,
         "payload",
         NGHTTP2_NO_ERROR,
         "POST /sink payload"},
        {"CONNECT: method and authority only, a tunnel both ways",
         {{":method", "CONNECT"}, {":authority", "example.com:443"}},
         "ping",
         true,
         "ping",
         NGHTTP2_NO_ERROR,
         "ping"},
        // Malformed requests that the library resets itself, before any callback of the
        // proxy could act on them.
        {"CONNECT with a path",
         {{":method", "CONNECT"}, {":authority", "example.com:443"}, {":path", "/"}},
         "",
         false,
         "",
         NGHTTP2_PROTOCOL_ERROR,
         ""},
        {"connection-specific field",
         {{":method", "GET"},
          {":scheme", "http"},
          {":authority", "example.com"},
          {":path", "/"},
          {"connection", "keep-alive"}},
         "",
         false,
         "",
         NGHTTP2_PROTOCOL_ERROR,
         ""},
        {"no path",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", "example.com"}},
         "",
         false,
         "",
         NGHTTP2_PROTOCOL_ERROR,
         ""},
        {"body longer than its content-length",
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "example.com"},
          {":path", "/"},
          {"content-length", "2"}},
         "three",
         true,
         "",
         NGHTTP2_PROTOCOL_ERROR,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Endpoint client(false);
        Endpoint server(true);
        std::int32_t id = client.request(c.request, c.body);
        exchange(client, server);

        auto& seen = server.streams()[id];
        // Field callbacks run before the block is judged whole: only a complete head is a
        // request to act on.
        EXPECT_EQ(seen.head_complete, c.handed_over);
        if (seen.head_complete) {
            EXPECT_EQ(seen.fields, c.request);
        }
        EXPECT_EQ(seen.received, c.server_body);

        auto& got = client.streams()[id];
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.closed_with, c.closed_with);
        if (c.closed_with == NGHTTP2_NO_ERROR) {
            EXPECT_EQ(got.fields, (Fields{{":status", "200"}}));
            EXPECT_TRUE(got.peer_ended);
        }
        EXPECT_EQ(got.received, c.response_body);
        // A refused stream leaves the connection itself usable.
        EXPECT_TRUE(nghttp2_session_want_read(server.session()));
    }
}

TEST(Nghttp2Session, ManyStreamsInterleaveOnOneConnection) {
    Endpoint client(false);
    Endpoint server(true);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 20; ++i) {
        std::string path = "/" + std::to_string(i);
        ids.push_back(client.request({{":method", "POST"},
                                      {":scheme", "http"},
                                      {":authority", "example.com"},
                                      {":path", path}},
                                     std::string(1000 + i, 'x')));
    }
    exchange(client, server);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto& got = client.streams()[ids[i]];
        EXPECT_EQ(got.closed_with, NGHTTP2_NO_ERROR);
        EXPECT_EQ(got.received, "POST /" + std::to_string(i) + " " + std::string(1000 + i, 'x'));
    }
}

}  // namespace
