// libFuzzer harness for request handling up to the outgoing request: the input is parsed as an
// HTTP request head the way the server parses it, then request_target and forward_request run
// on it. What goes upstream must be an origin-form (or "*") target whose Host names the judged
// destination. Built apart from the product (see CMakeLists.txt in this folder):
//   build/fuzz/http_request_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "forwarding_check.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    (void)check_forwarding(parser.get().base());
    return 0;
}
