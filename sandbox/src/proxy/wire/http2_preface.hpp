// The HTTP/2 connection preface, recognised from a connection's first bytes.
#pragma once

#include <string_view>

namespace sbx::proxy {

// True when a connection's first bytes are the HTTP/2 connection preface (or a prefix of
// it that is all there is so far): the point where a server branches to HTTP/2.
bool starts_like_http2_preface(std::string_view first_bytes);

}  // namespace sbx::proxy
