// The proxy service: the runtime's threads, both listeners and the servers behind them.
#include "proxy/process/proxy_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/matcher/matcher.hpp"
#include "core/policy/network_policy.hpp"
#include "log/decision_log.hpp"
#include "platform/loopback_port.hpp"
#include "proxy/server/http_session.hpp"
#include "proxy/server/socks5_session.hpp"
#include "proxy/server/upstream.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using accepting =
    asio::detail::socket_option::boolean<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_ACCEPTCONN>;

// A listener made for us elsewhere; it must be a listening IPv4 stream socket.
Result<tcp::acceptor, ProxyError> adopt_listener(asio::io_context& ioc, int fd) {
    tcp::acceptor acceptor(ioc);
    error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    accepting listening;
    if (!ec) {
        acceptor.get_option(listening, ec);
    }
    if (!ec && !listening.value()) {
        ec = asio::error::invalid_argument;
    }
    if (!ec) {
        acceptor.local_endpoint(ec);
    }
    if (ec) {
        return fail(
            ProxyError::io("inherited listener " + std::to_string(fd) + ": " + io_error_text(ec)));
    }
    return acceptor;
}

Result<tcp::acceptor, ProxyError> bind_loopback(asio::io_context& ioc, int backlog, int inherited) {
    if (inherited >= 0) {
        return adopt_listener(ioc, inherited);
    }
    tcp::acceptor acceptor(ioc);
    error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return fail(ProxyError::io(io_error_text(ec)));
    }
    // Before the bind: on Windows a socket of another process could otherwise bind the same
    // port with SO_REUSEADDR and take the connections meant for the proxy.
    if (auto exclusive = platform::use_address_exclusively(
            static_cast<std::uintptr_t>(acceptor.native_handle()));
        !exclusive) {
        return fail(ProxyError::io(exclusive.error()));
    }
    acceptor.bind(endpoint, ec);
    if (!ec) {
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        return fail(ProxyError::io(io_error_text(ec)));
    }
    return acceptor;
}

// One worker thread's context: only that thread runs it, so its reactor is never handed
// between threads on a wake-up. A connection lives on one of these from accept to its end.
struct Worker {
    Worker() {
#if !defined(BOOST_ASIO_HAS_IOCP)
        // The reactor (and its descriptors) made now rather than with the first connection
        // that lands here: what the process holds stays the same from start on, and does not
        // grow as connections reach workers for the first time. (A completion port holds no
        // more than its own handle; its timers would start a thread each, so not there.)
        asio::steady_timer make_reactor(ioc);
#endif
    }

    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
};

class Service final : public ProxyService {
  public:
    Service(unsigned threads, ProxyContext context) : pending_context_(std::move(context)) {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            workers_.push_back(std::make_unique<Worker>());
        }
    }

    ~Service() override {
        for (auto& w : workers_) {
            w->ioc.stop();
        }
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        // The listeners live on the first context, and an accept still pending there holds a
        // socket of the context it was meant for: the first goes before the others.
        http_listener_.reset();
        workers_.front().reset();
    }

    Result<void, ProxyError> bind_and_start_socks(const NamespaceListeners& inherited) {
        auto socks = bind_loopback(listeners_ioc(), asio::socket_base::max_listen_connections,
                                   inherited.socks);
        if (!socks) {
            return fail(std::move(socks).error());
        }
        error_code ec;
        const tcp::endpoint socks_endpoint = socks->local_endpoint(ec);
        if (ec) {
            return fail(ProxyError::io(io_error_text(ec)));
        }
        // The HTTP listener's backlog: 128 pending connections.
        auto http = bind_loopback(listeners_ioc(), 128, inherited.http);
        if (!http) {
            return fail(std::move(http).error());
        }
        const tcp::endpoint http_endpoint = http->local_endpoint(ec);
        if (ec) {
            return fail(ProxyError::io(io_error_text(ec)));
        }
        ports_.socks_port = socks_endpoint.port();
        ports_.http_port = http_endpoint.port();
        // Both front ends know both listeners before either serves a client. Listeners in
        // another network namespace are not ours to loop back to: the same address and port
        // here are some other service of the host.
        if (!inherited.present()) {
            pending_context_.own_endpoints = {socks_endpoint, http_endpoint};
        }
        context_ = std::make_shared<const ProxyContext>(std::move(pending_context_));
        asio::co_spawn(listeners_ioc(), serve_socks5(std::move(*socks), context_, home()),
                       asio::detached);
        http_listener_.emplace(std::move(*http));
        return {};
    }

    // Every listener is bound: tells on_bound, then starts the threads. Connections wait in
    // the listeners' backlogs meanwhile: the ports are what the parent is waiting for, the
    // threads only what serving needs.
    Result<void, ProxyError> announce_and_run(
        const std::function<Result<void, ProxyError>(core::ProxyPorts)>& on_bound) {
        if (on_bound) {
            if (auto told = on_bound(ports_); !told) {
                return told;
            }
        }
        for (auto& w : workers_) {
            threads_.emplace_back([&ioc = w->ioc] { run_worker(ioc); });
        }
        return {};
    }

    core::ProxyPorts ports() const override { return ports_; }

    void serve_http() override {
        if (!http_listener_) {
            return;
        }
        asio::co_spawn(listeners_ioc(),
                       sbx::proxy::serve_http(std::move(*http_listener_), context_, home()),
                       [this](const std::exception_ptr& e, error_code ec) {
                           std::optional<ProxyError> outcome;
                           if (e) {
                               outcome = ProxyError::io(exception_text(e));
                           } else if (ec) {
                               outcome = ProxyError::io(io_error_text(ec));
                           }
                           stopped_.set_value(std::move(outcome));
                       });
        http_listener_.reset();
    }

    Result<void, ProxyError> wait() override {
        std::optional<ProxyError> outcome = stopped_.get_future().get();
        if (outcome) {
            return fail(std::move(*outcome));
        }
        return {};
    }

    void debug_record(const std::string& message) override {
        log::record_debug(*context_->log, message);
    }

  private:
    static std::string exception_text(const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            return ex.what();
        } catch (...) {
            return "unknown error";
        }
    }

    // Both accept loops run here; the connections they accept are spread over every worker.
    asio::io_context& listeners_ioc() { return workers_.front()->ioc; }

    // Each new connection goes to the next worker in turn. Both accept loops share the turn.
    ConnectionHome home() {
        return [this]() -> asio::any_io_executor {
            const std::size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed);
            return workers_[i % workers_.size()]->ioc.get_executor();
        };
    }

    static void run_worker(asio::io_context& ioc) {
        // A task that throws must not end the process: the exception ends that task only
        // (co_spawn hands it to the task's completion), and the worker keeps running.
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
            }
        }
    }

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_worker_{0};
    ProxyContext pending_context_;  // until both listeners are bound
    std::shared_ptr<const ProxyContext> context_;
    std::vector<std::thread> threads_;
    core::ProxyPorts ports_;
    std::optional<tcp::acceptor> http_listener_;
    std::promise<std::optional<ProxyError>> stopped_;
};

}  // namespace

Result<std::unique_ptr<ProxyService>, ProxyError> ProxyService::start(
    const std::string& policy_json, const Options& options) {
    auto policy = core::parse_network_policy(policy_json);
    if (!policy) {
        return fail(ProxyError::policy(policy.error().display()));
    }
    unsigned threads = options.threads;
    if (threads == 0) {
        threads = std::max(2u, std::thread::hardware_concurrency());
    }
    auto matcher =
        core::DestinationMatcher::build(policy->deny, policy->allow, policy->default_action);
    if (!matcher) {
        return fail(ProxyError::policy("invalid pattern: " + matcher.error()));
    }
    // Inherited listeners mean a command in a network namespace, whose only resolver is the
    // proxy.
    matcher->skip_lookups_that_cannot_matter = options.inherited.present();
    ProxyContext context{
        std::make_shared<const core::DestinationMatcher>(std::move(*matcher)),
        log::open_decision_log(options.session_id, policy->logging.decision_log_path),
        options.session_id,
        {}};
    if (options.debug) {
        log::record_debug(*context.log,
                          "proxy server starting (session_id=" + options.session_id +
                              ", allow_rules=" + std::to_string(policy->allow.size()) +
                              ", deny_rules=" + std::to_string(policy->deny.size()) + ")");
    }
    auto service = std::make_unique<Service>(threads, std::move(context));
    if (auto bound = service->bind_and_start_socks(options.inherited); !bound) {
        return fail(std::move(bound).error());
    }
    if (auto running = service->announce_and_run(options.on_bound); !running) {
        return fail(std::move(running).error());
    }
    return std::unique_ptr<ProxyService>(std::move(service));
}

}  // namespace sbx::proxy
