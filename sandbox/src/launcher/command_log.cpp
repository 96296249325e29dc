// The command log's start and end lines.
#include "launcher/command_log.hpp"

#include "common/ascii.hpp"
#include "common/wtf8.hpp"
#include "launcher/deny_shims.hpp"
#include "launcher/host_conventions.hpp"
#include "platform/append_file.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/file_ops.hpp"

namespace sbx::launcher {

namespace {
constexpr std::size_t kSummaryBytes = 200;

void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += ascii::hex_digit(value >> shift);
    }
}
}  // namespace

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = sbx::text::decode_wtf8(text, i);
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        if (c == sbx::text::kInvalidByte || surrogate) {
            for (std::size_t k = at; k < i; ++k) {
                append_hex(out, "\\x", static_cast<unsigned char>(text[k]), 2);
            }
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            append_hex(out, "\\x", c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            append_hex(out, "\\u", c, 4);
        } else {
            out.append(text.substr(at, i - at));
        }
    }
    return out;
}

std::string command_summary(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& w : words) {
        if (!joined.empty() || &w != &words.front()) {
            joined += ' ';
        }
        joined += w;
    }
    if (joined.size() <= kSummaryBytes) {
        return joined;
    }
    // Cut before the character that holds byte 200 rather than inside it. A UTF-8 character
    // has at most three continuation bytes, which bounds the walk back.
    std::size_t cut = kSummaryBytes;
    for (int step = 0;
         step < 3 && cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    joined.resize(cut);
    return joined;
}

void log_command_event(std::string_view line, const std::string& log_dir) {
    if (!platform::is_directory(log_dir)) {
        return;
    }
    // One entry, one line: a command word cannot end the line and forge the next one.
    std::string entry = escape_log_text(line);
    entry += '\n';
    // Opened, appended to and closed per line: concurrent runs share the file without a lock.
    auto file = platform::AppendFile::open_private(join_path(log_dir, kLogFileName, native_host()));
    if (file) {
        (void)file->append(entry);
    }
}

void debug_note(std::string_view message, const std::string& log_dir) {
    if (!platform::has_env("SBX_DEBUG")) {
        return;
    }
    log_command_event("DEBUG: " + std::string(message), log_dir);
    std::string line(message);
    line += '\n';
    platform::write_stderr(line);
}

}  // namespace sbx::launcher
