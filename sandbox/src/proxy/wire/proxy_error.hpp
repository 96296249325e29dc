// The error of the proxy service and of starting it: a kind and a message.
#pragma once

#include <string>
#include <utility>

namespace sbx::proxy {

struct ProxyError {
    enum class Kind { Io, Startup, Policy, Request };
    Kind kind;
    std::string message;

    static ProxyError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static ProxyError startup(std::string m) { return {Kind::Startup, std::move(m)}; }
    static ProxyError policy(std::string m) { return {Kind::Policy, std::move(m)}; }
    static ProxyError request(std::string m) { return {Kind::Request, std::move(m)}; }

    // "proxy io error: …", "proxy startup failed: …", "proxy policy error: …",
    // "proxy request error: …".
    std::string display() const {
        switch (kind) {
            case Kind::Io:
                return "proxy io error: " + message;
            case Kind::Startup:
                return "proxy startup failed: " + message;
            case Kind::Policy:
                return "proxy policy error: " + message;
            case Kind::Request:
                break;
        }
        return "proxy request error: " + message;
    }
};

}  // namespace sbx::proxy
