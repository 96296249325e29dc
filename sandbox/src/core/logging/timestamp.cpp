// RFC 3339 UTC timestamps as the decision log writes them.
#include "core/logging/timestamp.hpp"

#include <cstdint>
#include <cstdio>

namespace sbx::core {

// Splits the time into a calendar day and the nanoseconds within it, prints both, then adds the
// shortest of three fraction widths that loses nothing.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the earlier day, so in_day is never negative: one second before 1970 is
    // 1969-12-31 with 86399 seconds.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const auto in_day = duration_cast<nanoseconds>(t - day).count();
    const std::int64_t secs = in_day / 1'000'000'000;
    const auto frac = static_cast<long>(in_day % 1'000'000'000);

    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        // The coarsest unit is tried first: 1500000 ns is no whole number of milliseconds but is
        // 1500 microseconds, so it prints as ".001500".
        if (frac % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03ld", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06ld", frac / 1'000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09ld", frac);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out.append("+00:00");
    return out;
}

}  // namespace sbx::core
