// libFuzzer harness for split_host_port: any text either splits into a host taken from the
// text and a port, or fails with one of the integer reader's messages or "invalid IPv6 host".
// Built apart from the product (see CMakeLists.txt in this folder):
//   build/fuzz/http_split_host_port_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/wire/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = sbx::proxy::split_host_port(text, 443);
    if (!r) {
        const std::string& m = r.error().message;
        if (m != "invalid IPv6 host" && m != "cannot parse integer from empty string" &&
            m != "invalid digit found in string" && m != "number too large to fit in target type") {
            std::abort();
        }
        return 0;
    }
    if (text.find(r->host) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
