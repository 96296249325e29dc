// The accept loop both fronts run: each accepted connection becomes a task of its own, and a
// failing accept is reported and, when retrying at once would fail the same way, paused on.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sbx::proxy {

// Serves one accepted connection from its first byte to its end.
using SessionFn = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Accepts connections until the listener is cancelled or closed (or fails for good); every
// connection runs `session` on a strand of its own, so a session's tasks never run on two
// threads at once. An accept failure writes "sandbox: {front} accept error: {error}" and the
// loop goes on, after a pause when accept_error_needs_pause. Returns the error that stopped it.
boost::asio::awaitable<boost::system::error_code> serve_listener(
    boost::asio::ip::tcp::acceptor listener, std::string front, SessionFn session);

// Accept failures that mean the process is out of descriptors, buffers or memory: retrying at
// once would fail the same way, so the loop waits before it accepts again.
bool accept_error_needs_pause(const boost::system::error_code& ec);

}  // namespace sbx::proxy
