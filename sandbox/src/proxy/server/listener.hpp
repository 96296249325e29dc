// The accept loop both fronts run: each accepted connection becomes a task of its own, and a
// failing accept is reported and, when retrying at once would fail the same way, paused on.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sbx::proxy {

// Serves one accepted connection from its first byte to its end.
using SessionFn = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Where the next accepted connection lives: an executor of the context that will run the whole
// connection. Called by the accept loop only, once per accept.
using ConnectionHome = std::function<boost::asio::any_io_executor()>;

// Accepts connections until the listener is cancelled or closed (or fails for good); every
// connection is born on the context `home` names (the listener's own when it is empty) and runs
// `session` on a strand of its own there, so a session's tasks never run on two threads at once. An
// accept failure writes "sandbox: {front} accept error: {error}" and the loop goes on, after a
// pause when accept_error_needs_pause. Returns the error that stopped it.
boost::asio::awaitable<boost::system::error_code> serve_listener(
    boost::asio::ip::tcp::acceptor listener, std::string front, SessionFn session,
    ConnectionHome home = {});

// Accept failures that mean the process is out of descriptors, buffers or memory: retrying at
// once would fail the same way, so the loop waits before it accepts again.
bool accept_error_needs_pause(const boost::system::error_code& ec);

}  // namespace sbx::proxy
