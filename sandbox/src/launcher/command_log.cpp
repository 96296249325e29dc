#include "launcher/command_log.hpp"

#include "launcher/deny_shims.hpp"
#include "launcher/host_conventions.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/append_file.hpp"
#include "platform/file_ops.hpp"

namespace sbx::launcher {

namespace {
constexpr std::size_t kSummaryBytes = 200;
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
    for (int step = 0; step < 3 && cut > 0 &&
                       (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80;
         ++step) {
        --cut;
    }
    joined.resize(cut);
    return joined;
}

void log_command_event(std::string_view line, const std::string& log_dir) {
    if (!platform::is_directory(log_dir)) {
        return;
    }
    std::string entry(line);
    entry += '\n';
    // Opened, appended to and closed per line: concurrent runs share the file without a lock.
    auto file = platform::AppendFile::open(join_path(log_dir, kLogFileName, native_host()));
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
