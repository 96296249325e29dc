#include "core/logging/timestamp.hpp"

#include <cstdint>
#include <cstdio>

namespace sbx::net {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    constexpr std::int64_t kNsPerDay = 86'400'000'000'000;
    std::int64_t days = ns / kNsPerDay;
    std::int64_t in_day = ns % kNsPerDay;
    if (in_day < 0) {
        in_day += kNsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    const std::int64_t secs = in_day / 1'000'000'000;
    const auto frac = static_cast<long>(in_day % 1'000'000'000);

    char buf[64];
    int n = std::snprintf(
        buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
        date.month, date.day, static_cast<long long>(secs / 3600),
        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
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

}  // namespace sbx::net
