// Telling an HTTP/2 client from an HTTP/1.1 one by its first bytes.
#include "proxy/wire/http2_preface.hpp"

#include <algorithm>

namespace sbx::proxy {

bool starts_like_http2_preface(std::string_view first_bytes) {
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (first_bytes.empty()) {
        return false;
    }
    auto n = std::min(first_bytes.size(), preface.size());
    return first_bytes.substr(0, n) == preface.substr(0, n);
}

}  // namespace sbx::proxy
