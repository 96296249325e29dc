// libFuzzer harness for HTTP/2 request heads as the HTTP/1.1 heads the proxy judges and
// forwards. The input is a has-body byte, then fields, each a one-byte name length, the name,
// a one-byte value length and the value (pseudo-header fields included), as the HTTP/2 library
// would hand them over. A head that is accepted must read back from its own bytes as the same
// head (what goes upstream is framed one way only), and a plain request must go upstream in
// origin form with a Host naming the judged destination. Built apart from the product (see
// CMakeLists.txt in this folder):
//   build/fuzz/http2_request_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "forwarding_check.hpp"
#include "proxy/wire/http2_request.hpp"
#include "proxy/wire/http_request.hpp"

namespace http = boost::beast::http;

namespace {

std::vector<sbx::proxy::Http2Field> read_fields(const std::uint8_t* data, std::size_t size) {
    std::vector<sbx::proxy::Http2Field> fields;
    std::size_t at = 0;
    auto take = [&](std::string& out) {
        if (at >= size || size - at - 1 < data[at]) {
            return false;
        }
        std::size_t n = data[at++];
        out.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return true;
    };
    for (;;) {
        sbx::proxy::Http2Field f;
        if (!take(f.name) || !take(f.value)) {
            return fields;
        }
        fields.push_back(std::move(f));
    }
}

// The head's bytes, parsed back as an HTTP/1.1 server parses a request, give the same head.
void check_reads_back(const sbx::proxy::RequestHead& head) {
    std::ostringstream os;
    os << head;
    const std::string bytes = os.str();
    http::request_parser<http::empty_body> parser;
    parser.header_limit(1 << 20);
    // As the proxy's own parsers: a declared length of any size is framing, not an error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const auto used = parser.put(boost::asio::buffer(bytes), ec);
    if (ec || !parser.is_header_done() || used != bytes.size()) {
        std::abort();
    }
    const auto& back = parser.get().base();
    if (back.method_string() != head.method_string() || back.target() != head.target() ||
        back.version() != head.version()) {
        std::abort();
    }
    auto a = head.begin();
    auto b = back.begin();
    for (; a != head.end() && b != back.end(); ++a, ++b) {
        if (a->name_string() != b->name_string() || a->value() != b->value()) {
            std::abort();
        }
    }
    if (a != head.end() || b != back.end()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool has_body = (data[0] & 1) != 0;
    const auto fields = read_fields(data + 1, size - 1);
    auto head = sbx::proxy::http1_request_head(fields, has_body);
    if (!head) {
        return 0;
    }
    check_reads_back(*head);
    if (auto out = check_forwarding(*head)) {
        check_reads_back(*out);
    }
    return 0;
}
