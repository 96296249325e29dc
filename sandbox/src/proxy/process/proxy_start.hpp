// The parent's side of the proxy process: start it and read its ports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/env/proxy_ports.hpp"
#include "proxy/wire/proxy_error.hpp"

namespace sbx::proxy {

// The running proxy process as the parent holds it. Ending it is terminate(); an object
// destroyed without that terminates the process too, so that no proxy is left behind.
class ProxyProcess {
  public:
    virtual ~ProxyProcess() = default;
    virtual core::ProxyPorts ports() const = 0;
    // Terminates the process with exit code 1; an ended process counts as terminated.
    virtual void terminate() = 0;
};

// Linux, for a command in namespaces of its own: the proxy's two listeners, bound on 127.0.0.1
// inside them by the run's stage. The proxy receives them as descriptors 3 (SOCKS5) and 4
// (HTTP) and serves them instead of binding listeners on the host's loopback: nothing outside
// the run's namespace reaches it, and its start line names the ports inside. -1: none.
struct NamespaceListeners {
    int socks = -1;
    int http = -1;
    bool present() const { return socks >= 0 && http >= 0; }
};

// Set in the proxy's environment when it is to serve the listeners it inherited.
inline constexpr std::string_view kInheritedListenersVariable = "__ORVANE_SANDBOX_PROXY_LISTENERS";
inline constexpr std::string_view kInheritedListeners = "3 4";

// A proxy process started and not yet heard from, so that its parent can do other work
// while it boots. Destroyed without wait(), it terminates the process.
class StartingProxy {
  public:
    struct Parts;
    explicit StartingProxy(std::unique_ptr<Parts> parts);
    StartingProxy(StartingProxy&&) noexcept;
    StartingProxy& operator=(StartingProxy&&) noexcept;
    ~StartingProxy();

    // The handshake line judged, waited for until the deadline that began when the process
    // was started; a failure to start comes back here too. Every failure terminates the
    // process first. Once only.
    Result<std::unique_ptr<ProxyProcess>, ProxyError> wait();

  private:
    std::unique_ptr<Parts> parts_;
};

// Starts this executable with "--run-proxy --policy-json {policy_json}" and
// ORVANE_SANDBOX_SESSION_ID={session_id} and returns at once; wait() gives it at most 5
// seconds for its handshake line. With listeners, they are passed on as NamespaceListeners
// says.
StartingProxy begin_proxy_start(const std::string& policy_json, const std::string& session_id,
                                const NamespaceListeners& listeners = {});

// begin_proxy_start and wait in one.
Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy(
    const std::string& policy_json, const std::string& session_id,
    const NamespaceListeners& listeners = {});

namespace detail {
// begin_proxy_start and start_proxy with another program in place of this executable and
// another deadline: the seam through which tests run stand-in proxies. The product path is
// begin_proxy_start above.
StartingProxy begin_proxy_start_with(const std::string& executable, const std::string& policy_json,
                                     const std::string& session_id,
                                     std::chrono::milliseconds deadline,
                                     const NamespaceListeners& listeners = {});
Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy_with(
    const std::string& executable, const std::string& policy_json, const std::string& session_id,
    std::chrono::milliseconds deadline, const NamespaceListeners& listeners = {});
}  // namespace detail

}  // namespace sbx::proxy
