#include "proc_stat.hpp"

#include <array>
#include <charconv>

namespace orvane::proclist {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
    // The whole text has to be consumed, so "12x" fails; for an unsigned T a leading minus or a
    // value too large for the type fails too.
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

// The fields after the command name, counted from the state (field 3 of proc(5)).
constexpr std::size_t kPpid = 4 - 3;
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStart = 22 - 3;
// The highest index used, 21, so a line needs at least 22 fields after the name.
constexpr std::size_t kRss = 24 - 3;

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name is any 15 bytes in parentheses, ")" and spaces included: only the
    // first "(" and the last ")" delimit it.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        open == 0 || text[open - 1] != ' ') {
        return std::nullopt;
    }
    ProcStat st;
    if (!parse_number(text.substr(0, open - 1), st.pid)) {
        return std::nullopt;
    }
    st.comm = std::string(text.substr(open + 1, close - open - 1));

    // Only the fields up to the last one read are split out, into a fixed array: the scanner
    // parses one line per process on the system.
    std::array<std::string_view, kRss + 1> fields;
    std::size_t count = 0;
    std::string_view rest = text.substr(close + 1);
    // A plain scan for the two separators: find_first_of() looks each byte up in the set.
    const auto separator = [](char c) { return c == ' ' || c == '\n'; };
    while (count < fields.size()) {
        std::size_t start = 0;
        while (start < rest.size() && separator(rest[start])) {
            ++start;
        }
        if (start == rest.size()) {
            break;
        }
        rest.remove_prefix(start);
        std::size_t end = 0;
        while (end < rest.size() && !separator(rest[end])) {
            ++end;
        }
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (count < fields.size()) {
        return std::nullopt;
    }
    std::int64_t rss = 0;
    if (!parse_number(fields[kPpid], st.ppid) || !parse_number(fields[kUtime], st.utime_ticks) ||
        !parse_number(fields[kStime], st.stime_ticks) ||
        !parse_number(fields[kStart], st.start_ticks) || !parse_number(fields[kRss], rss)) {
        return std::nullopt;
    }
    st.rss_pages = rss > 0 ? static_cast<std::uint64_t>(rss) : 0;
    return st;
}

std::string exe_file_name(std::string_view link_target) {
    constexpr std::string_view kDeleted = " (deleted)";
    // The strict comparison keeps a target that is nothing but the suffix.
    if (link_target.size() > kDeleted.size() && link_target.ends_with(kDeleted)) {
        link_target.remove_suffix(kDeleted.size());
    }
    const std::size_t slash = link_target.rfind('/');
    if (slash != std::string_view::npos) {
        link_target.remove_prefix(slash + 1);
    }
    return std::string(link_target);
}

}  // namespace orvane::proclist
