// Shared by the upstream and SOCKS5 tests: a running io_context and blocking loopback helpers.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace sbx::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An io_context served by worker threads, like the proxy process's runtime.
class Runtime {
  public:
    explicit Runtime(int threads = 2) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Runtime() { stop(); }

    // Lets the pending tasks finish, then joins the threads.
    void stop() {
        work_.reset();
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    asio::io_context& io() { return io_; }

    // Runs an awaitable on the runtime and waits for its value (which need not be default
    // constructible, as co_spawn's own result would have to be).
    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(
            io_,
            [task = std::move(task)]() mutable -> asio::awaitable<std::optional<T>> {
                co_return co_await std::move(task);
            },
            asio::use_future);
        return *future.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline tcp::endpoint loopback_v4(unsigned short port = 0) {
    return {asio::ip::address_v4::loopback(), port};
}

// A port on which nothing listens for as long as this lives. A port bound, read back and
// released is anyone's to take, and under load another test's listener sometimes had it by the
// time the connect meant to be refused was made; this one stays bound, never listening and
// without address reuse, so that no other socket can bind it meanwhile.
class ClosedPort {
  public:
    ClosedPort(asio::io_context& io, const tcp::endpoint& where) : socket_(io) {
        socket_.open(where.protocol());
        socket_.bind(where);
    }
    unsigned short port() const { return socket_.local_endpoint().port(); }

  private:
    tcp::socket socket_;
};

// A listener that the test thread drives with blocking calls.
struct Listener {
    explicit Listener(asio::io_context& io, tcp::endpoint where = loopback_v4())
        : acceptor(io, where) {}
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
};

inline std::string bytes_of(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Reads until end of stream or an error (a reset after the last reply counts as the end);
// bounded by `limit` bytes.
inline std::string read_to_end(tcp::socket& s, std::size_t limit = 1 << 20) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) {
            break;
        }
    }
    return out;
}

inline std::string read_exactly(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    std::size_t got = asio::read(s, asio::buffer(out), ec);
    out.resize(got);
    return out;
}

inline void write_all(tcp::socket& s, std::string_view bytes) {
    asio::write(s, asio::buffer(bytes.data(), bytes.size()));
}

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Whether this host can listen on ::1.
inline bool ipv6_loopback_available(asio::io_context& io) {
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v6(), ec);
    if (!ec) {
        a.bind({asio::ip::address_v6::loopback(), 0}, ec);
    }
    return !ec;
}

}  // namespace sbx::test
