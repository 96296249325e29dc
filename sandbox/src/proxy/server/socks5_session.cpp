// GCC pairs the coroutine frame's sized delete with the wrong allocation function once the
// relay's frame is inlined here (a false positive of -Wmismatched-new-delete: Asio's frames
// are allocated and freed by the same frame class).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "proxy/server/socks5_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/matcher/decision.hpp"
#include "proxy/server/judge.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/server/tunnel_relay.hpp"
#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t method_no_auth = 0x00;
constexpr std::uint8_t method_none_acceptable = 0xFF;
constexpr std::uint8_t cmd_connect = 1;
constexpr std::uint8_t atyp_ipv4 = 1;
constexpr std::uint8_t atyp_ipv6 = 4;

const std::span<const std::uint8_t> zero_address = zero_address_part();

SocksError io_error(std::string message) {
    return {SocksErrorKind::Io, std::move(message)};
}
SocksError protocol_error(std::string message) {
    return {SocksErrorKind::Protocol, std::move(message)};
}

// The client's bytes as the handler asks for them. A read takes what the socket has (up to
// a small bound), so a greeting or a request costs one read rather than one per field; what
// the client sent beyond its request goes through the tunnel first.
class ClientReader {
  public:
    explicit ClientReader(asio::ip::tcp::socket& socket) : socket_(socket), buffer_(kSize) {}

    // Fills `out` with exactly `n` bytes (n <= kSize). A client that goes away early is
    // "early eof".
    asio::awaitable<Result<void, SocksError>> read_exact(std::uint8_t* out, std::size_t n) {
        while (end_ - start_ < n) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            auto [ec, got] =
                co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, kSize - end_),
                                                 asio::as_tuple(asio::use_awaitable));
            end_ += got;
            if (ec == asio::error::eof) {
                co_return fail(io_error("early eof"));
            }
            if (ec) {
                co_return fail(io_error(io_error_text(ec)));
            }
        }
        std::memcpy(out, buffer_.data() + start_, n);
        start_ += n;
        co_return Result<void, SocksError>{};
    }

    // What was read beyond the request; the buffer is let go.
    std::string take_rest() {
        std::string rest(reinterpret_cast<const char*>(buffer_.data()) + start_, end_ - start_);
        std::vector<std::uint8_t>().swap(buffer_);
        start_ = end_ = 0;
        return rest;
    }

  private:
    // A greeting is at most 257 bytes, a request at most 262.
    static constexpr std::size_t kSize = 512;
    asio::ip::tcp::socket& socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Throughout this file every argument of a co_await expression is a named object or trivially
// destructible: g++ 12 may destroy temporaries of such an expression twice across a suspension.

// A reply that cannot be written replaces whatever the handler was about to report.
asio::awaitable<Result<void, SocksError>> send(asio::ip::tcp::socket& socket,
                                               const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return fail(io_error(io_error_text(ec)));
    }
    co_return Result<void, SocksError>{};
}

// Sends the reply, then fails with `error` (or with the write's failure).
asio::awaitable<Result<void, SocksError>> refuse(asio::ip::tcp::socket& socket, std::uint8_t rep,
                                                 std::span<const std::uint8_t> address,
                                                 const SocksError& error) {
    const auto reply = socks_reply(rep, address);
    auto sent = co_await send(socket, reply);
    if (!sent) {
        co_return sent;
    }
    co_return fail(error);
}

std::vector<std::uint8_t> method_selection(std::uint8_t method) {
    std::vector<std::uint8_t> bytes(2);
    bytes[0] = socks_version;
    bytes[1] = method;
    return bytes;
}

// BND.ADDR and BND.PORT of the connected upstream stream, or the zero address when the
// system cannot tell.
std::vector<std::uint8_t> bound_address_part(const asio::ip::tcp::socket& upstream) {
    error_code ec;
    auto local = upstream.local_endpoint(ec);
    if (ec) {
        return {zero_address.begin(), zero_address.end()};
    }
    std::vector<std::uint8_t> part;
    auto address = local.address();
    if (address.is_v4()) {
        part.push_back(atyp_ipv4);
        auto b = address.to_v4().to_bytes();
        part.insert(part.end(), b.begin(), b.end());
    } else {
        part.push_back(atyp_ipv6);
        auto b = address.to_v6().to_bytes();
        part.insert(part.end(), b.begin(), b.end());
    }
    part.push_back(static_cast<std::uint8_t>(local.port() >> 8));
    part.push_back(static_cast<std::uint8_t>(local.port() & 0xFF));
    return part;
}

void report_client_error(const std::string& display) {
    write_diagnostic("sandbox: SOCKS5 client error: " + display);
}

}  // namespace

std::string SocksError::display() const {
    switch (kind) {
        case SocksErrorKind::Io:
            return "SOCKS IO error: " + message;
        case SocksErrorKind::Protocol:
            return "SOCKS protocol error: " + message;
        case SocksErrorKind::PolicyDenied:
            return "SOCKS policy denied: " + message;
    }
    return message;
}

namespace {

// One client as the listener serves it: handled, and its failure reported.
asio::awaitable<void> serve_client(asio::ip::tcp::socket client,
                                   std::shared_ptr<const ProxyContext> context) {
    try {
        // Named, not a temporary of the co_await expression (see above).
        auto handling = handle_socks5_client(std::move(client), std::move(context));
        auto result = co_await std::move(handling);
        if (!result) {
            report_client_error(result.error().display());
        }
    } catch (const std::exception& e) {
        // Nothing on the data path throws; an exception here is resource exhaustion, which
        // ends this connection and not the server.
        report_client_error(std::string("SOCKS IO error: ") + e.what());
    }
}

}  // namespace

asio::awaitable<void> serve_socks5(asio::ip::tcp::acceptor listener,
                                   std::shared_ptr<const ProxyContext> context,
                                   ConnectionHome home) {
    auto serving = serve_listener(
        std::move(listener), "SOCKS5",
        [context](asio::ip::tcp::socket client) {
            return serve_client(std::move(client), context);
        },
        std::move(home));
    co_await std::move(serving);
}

asio::awaitable<Result<void, SocksError>> handle_socks5_client(
    asio::ip::tcp::socket client, std::shared_ptr<const ProxyContext> ctx) {
    // Greeting: VER NMETHODS METHODS...
    std::vector<std::uint8_t> methods(255);
    ClientReader reader(client);
    if (auto r = co_await reader.read_exact(methods.data(), 2); !r) {
        co_return r;
    }
    if (methods[0] != socks_version) {
        co_return fail(protocol_error("unsupported SOCKS version: " + std::to_string(methods[0])));
    }
    const std::size_t nmethods = methods[1];
    if (nmethods == 0) {
        co_return fail(protocol_error("no authentication methods"));
    }
    if (auto r = co_await reader.read_exact(methods.data(), nmethods); !r) {
        co_return r;
    }
    const bool no_auth_offered =
        std::find(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(nmethods),
                  method_no_auth) != methods.begin() + static_cast<std::ptrdiff_t>(nmethods);
    if (!no_auth_offered) {
        const auto refusal = method_selection(method_none_acceptable);
        auto sent = co_await send(client, refusal);
        if (!sent) {
            co_return sent;
        }
        co_return fail(protocol_error("no acceptable authentication method"));
    }
    const auto selection = method_selection(method_no_auth);
    if (auto r = co_await send(client, selection); !r) {
        co_return r;
    }

    // Request: the parser names what it needs next (header, length, name, port).
    std::vector<std::uint8_t> bytes;
    RequestParse parsed = parse_socks_request(bytes);
    for (int step = 0; step < 8 && parsed.state == RequestParse::State::NeedMore; ++step) {
        const std::size_t have = bytes.size();
        bytes.resize(parsed.need);
        auto r = co_await reader.read_exact(bytes.data() + have, parsed.need - have);
        if (!r) {
            const SocksError& unreadable = r.error();
            co_return co_await refuse(client, rep_general_failure, zero_address, unreadable);
        }
        parsed = parse_socks_request(bytes);
    }
    if (parsed.state != RequestParse::State::Done) {
        const SocksError malformed = protocol_error(parsed.protocol_error);
        co_return co_await refuse(client, rep_general_failure, zero_address, malformed);
    }
    const SocksRequest& request = parsed.request;

    if (request.command != cmd_connect) {
        const SocksError unsupported =
            protocol_error("unsupported command: " + std::to_string(request.command));
        co_return co_await refuse(client, rep_command_not_supported, request.address_bytes,
                                  unsupported);
    }

    // Judge, record, and connect only to the addresses that were judged.
    auto judging = judge_destination(*ctx, "socks5", request.host, request.port);
    const JudgedDestination judged = co_await std::move(judging);
    const core::PolicyDecision& decision = judged.decision;
    if (!decision.allowed) {
        const SocksError denied{
            SocksErrorKind::PolicyDenied,
            request.host + ":" + std::to_string(request.port) + " denied by policy"};
        co_return co_await refuse(client, rep_not_allowed, request.address_bytes, denied);
    }

    const std::string authority = join_host_port(request.host, request.port);
    auto [connect_ec, upstream] = co_await connect_judged(*ctx, judged);
    if (connect_ec) {
        const std::uint8_t rep = connect_ec == asio::error::connection_refused
                                     ? rep_connection_refused
                                     : rep_host_unreachable;
        const SocksError unreachable =
            io_error("failed to connect to " + authority + ": " + io_error_text(connect_ec));
        co_return co_await refuse(client, rep, request.address_bytes, unreachable);
    }

    const auto bound = bound_address_part(upstream);
    const auto success = socks_reply(rep_succeeded, bound);
    if (auto r = co_await send(client, success); !r) {
        co_return r;
    }
    // Failures while relaying end the connection quietly.
    auto relaying = relay_tunnel(client, upstream, reader.take_rest());
    co_await std::move(relaying);
    error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    co_return Result<void, SocksError>{};
}

}  // namespace sbx::proxy
