// The proxy service of the proxy process, usable in-process: the runtime, the two listeners
// and their servers. run_proxy_mode drives it; tests start it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "proxy/process/proxy_start.hpp"
#include "proxy/wire/proxy_error.hpp"

namespace sbx::proxy {

class ProxyService {
  public:
    struct Options {
        std::string session_id;
        bool debug = false;
        unsigned threads = 0;  // 0: one per hardware thread, at least 2
        // Called with both ports as soon as both listeners are bound, before the runtime's
        // threads start; its failure fails the start. The proxy process writes its start
        // line here, so that its parent waits for nothing else.
        std::function<Result<void, ProxyError>(core::ProxyPorts)> on_bound;
        // Listeners bound for us in a command's namespace, served instead of binding our own
        // (-1: bind our own on 127.0.0.1). The service takes them over.
        NamespaceListeners inherited;
    };

    // Validates the policy, builds the matcher and the decision log, binds the SOCKS5
    // listener and serves it (a task that runs once the threads do), binds the HTTP listener
    // (not served yet), or takes over the inherited ones in their place, calls on_bound, and
    // starts the runtime's threads.
    static Result<std::unique_ptr<ProxyService>, ProxyError> start(const std::string& policy_json,
                                                                   const Options& options);

    virtual ~ProxyService() = default;
    virtual core::ProxyPorts ports() const = 0;
    // Starts serving the HTTP listener.
    virtual void serve_http() = 0;
    // Blocks until the HTTP server stops; its error, if it stopped with one.
    virtual Result<void, ProxyError> wait() = 0;
    // Writes a debug record to the service's decision log.
    virtual void debug_record(const std::string& message) = 0;
};

}  // namespace sbx::proxy
