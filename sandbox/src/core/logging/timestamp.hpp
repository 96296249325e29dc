// RFC 3339 timestamps in UTC as the decision log writes them.
#pragma once

#include <chrono>
#include <string>

namespace sbx::core {

// "YYYY-MM-DDTHH:MM:SS", a fraction only when it is not zero (3 digits for whole
// milliseconds, 6 for whole microseconds, else 9), then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace sbx::core
