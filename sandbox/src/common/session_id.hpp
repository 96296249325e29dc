// Session identifiers: "sbx-{pid}-{unix milliseconds}".
#pragma once

#include <cstdint>
#include <string>

namespace sbx {

// For the given process identifier and the current time (0 ms before 1970).
std::string new_session_id(std::uint32_t pid);

}  // namespace sbx
