// A live HTTP proxy server in the test process, a loopback origin server that counts its
// connections, and a blocking client: real sockets on 127.0.0.1 throughout.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/matcher/matcher.hpp"
#include "log/decision_log.hpp"
#include "proxy/server/http_session.hpp"

namespace sbx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline std::filesystem::path make_temp_dir() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("sbx-http-proxy-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The HTTP proxy server of this process on its own runtime (two worker threads).
class LiveProxy {
  public:
    LiveProxy(std::vector<std::string> deny, std::vector<std::string> allow,
              core::DefaultAction action)
        : work_(asio::make_work_guard(ioc_)), dir_(make_temp_dir()) {
        auto matcher = core::DestinationMatcher::build(deny, allow, action);
        if (!matcher) {
            throw std::runtime_error("bad test policy: " + matcher.error());
        }
        log_path_ = dir_ / "decisions.jsonl";
        auto context = std::make_shared<proxy::ProxyContext>();
        context->matcher = std::make_shared<const core::DestinationMatcher>(std::move(*matcher));
        context->log = log::open_decision_log("sbx-test-1", log_path_.string());
        context->session_id = "sbx-test-1";
        tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port_ = acceptor.local_endpoint().port();
        asio::co_spawn(ioc_, proxy::serve_http(std::move(acceptor), context),
                       [this](std::exception_ptr, error_code ec) { stopped_with_ = ec; });
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }
    ~LiveProxy() {
        ioc_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::uint16_t port() const { return port_; }
    std::string decisions() const { return read_file(log_path_); }

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::filesystem::path dir_;
    std::filesystem::path log_path_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    error_code stopped_with_;
};

// A loopback origin: every accepted connection runs `handler` on a thread of its own.
class Origin {
  public:
    using Handler = std::function<void(tcp::socket&)>;
    explicit Origin(Handler handler, bool v6 = false)
        : acceptor_(ioc_, tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                           : asio::ip::address(asio::ip::address_v4::loopback()),
                                        0)),
          handler_(std::move(handler)) {
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(ioc_);
                error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) {
                    return;
                }
                ++accepted_;
                std::lock_guard<std::mutex> lock(mu_);
                workers_.emplace_back([this, sock = std::move(s)]() mutable {
                    handler_(sock);
                    error_code ignored;
                    sock.close(ignored);
                });
            }
        });
    }
    ~Origin() {
        stopping_ = true;
        // Wake the accept call with a connection of our own, then wait for every worker.
        {
            tcp::socket s(ioc_);
            error_code ec;
            s.connect(acceptor_.local_endpoint(), ec);
        }
        accept_thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& t : workers_) {
            t.join();
        }
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::thread accept_thread_;
};

// Reads until the peer ends its sending (or an error); returns what arrived.
inline std::string read_to_end(tcp::socket& s) {
    std::string out;
    char buf[8192];
    for (;;) {
        error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) {
            return out;
        }
    }
}

// A blocking client connection to the proxy.
class Client {
  public:
    explicit Client(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    http::response<http::string_body> response(bool head_request = false) {
        http::response_parser<http::string_body> p;
        p.skip(head_request);
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(socket_, buffer_, p);
        return p.release();
    }
    // The response head of a CONNECT (no body follows a 200).
    http::response<http::string_body> connect_response() {
        http::response_parser<http::string_body> p;
        p.skip(true);
        http::read(socket_, buffer_, p);
        return p.release();
    }
    // What is left after the last response: buffered bytes first, then the socket to its end.
    std::string rest() {
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        return out + read_to_end(socket_);
    }
    // True when the proxy has closed the connection (end of stream or reset, no more bytes).
    bool closed_by_peer() { return buffer_.size() == 0 && read_to_end(socket_).empty(); }
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
    tcp::socket& socket() { return socket_; }

  private:
    asio::io_context ioc_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

}  // namespace sbx::testing
