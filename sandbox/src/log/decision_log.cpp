// The decision log's file: records appended whole, under a lock, with digests.
#include "log/decision_log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "platform/append_file.hpp"
#include "platform/console.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"

namespace sbx::log {

class DecisionLog {
  public:
    // Held through a pointer because a mutex can be neither moved nor copied; the pointer also
    // tells whether there is a file at all.
    struct File {
        std::mutex lock;  // orders this process's records; other processes rely on append
        platform::AppendFile file;
    };

    std::string session_id;
    std::optional<std::uint32_t> pid;
    std::unique_ptr<File> file;  // none: every record is dropped
};

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The last component of a path, with the path rules of the product's home system: both
// separators count, "." components are skipped, and a path that ends in "..", a root or
// a bare drive has none.
std::optional<std::string_view> last_component(std::string_view path) {
    // Each pass strips trailing separators and examines the last piece; only "." leads to another
    // pass. "logs/./" is cut to "logs/.", then to "logs/", and yields "logs".
    for (;;) {
        while (!path.empty() && is_separator(path.back())) {
            path.remove_suffix(1);
        }
        if (path.empty()) {
            return std::nullopt;
        }
        std::size_t start = path.size();
        while (start > 0 && !is_separator(path[start - 1])) {
            --start;
        }
        std::string_view name = path.substr(start);
        // A drive prefix counts only at the very start of the path, hence the test on start.
        if (start == 0 && name.size() >= 2 && name[1] == ':' && ascii::is_alpha(name[0])) {
            name.remove_prefix(2);  // "C:name" is a name relative to a drive
            if (name.empty()) {
                return std::nullopt;
            }
        }
        if (name == "..") {
            return std::nullopt;
        }
        if (name == ".") {
            if (start == 0) {
                return std::nullopt;
            }
            path = path.substr(0, start);
            continue;
        }
        return name;
    }
}

core::RecordOrigin origin(const DecisionLog& log) {
    return {log.session_id, log.pid, std::chrono::system_clock::now()};
}

// Needs log.file to be set, which both callers check. The line feed joins the record before the
// append, so the two go out in one call.
void write_record(DecisionLog& log, std::string line) {
    line.push_back('\n');
    std::unique_lock<std::mutex> guard;
    try {
        // Locking a std::mutex may throw; the record is then given up instead of letting the
        // exception reach the code that made the decision.
        guard = std::unique_lock<std::mutex>(log.file->lock);
    } catch (const std::system_error&) {
        platform::write_stderr("sandbox: failed to acquire network decision log lock\n");
        return;
    }
    if (!log.file->file.append(line)) {
        platform::write_stderr("sandbox: failed to write network decision log entry\n");
    }
}

}  // namespace

// Two hex digits for each of the 32 digest bytes, hence the 64 reserved.
std::string sha256_hex(std::string_view text) {
    platform::Sha256Digest d = platform::sha256(text);
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : d) {
        ascii::append_hex_byte(out, b);
    }
    return out;
}

std::shared_ptr<DecisionLog> open_decision_log(std::string session_id,
                                               std::optional<std::string> path) {
    auto log = std::make_shared<DecisionLog>();
    log->session_id = std::move(session_id);
    log->pid = platform::current_pid();
    if (!path) {
        return log;
    }
    auto file = platform::AppendFile::open(*path);
    if (!file) {
        std::optional<std::string_view> name = last_component(*path);
        std::string label =
            core::sanitize_token(name && text::is_valid_utf8(*name) ? *name : "decision.log");
        // The path may name the user; only a reduced label and a digest are printed.
        platform::write_stderr("sandbox: network decision log unavailable (label=" + label +
                               ", hash=" + sha256_hex(*path) + ", err=" + file.error() + ")\n");
        return log;
    }
    log->file = std::make_unique<DecisionLog::File>();
    log->file->file = std::move(file).value();
    return log;
}

void record_decision(DecisionLog& log, std::string_view protocol, std::string_view host,
                     std::uint16_t port, std::span<const core::IpAddress> addresses,
                     const core::PolicyDecision& decision) {
    if (!log.file) {
        return;
    }
    write_record(
        log, decision_record(origin(log), protocol, host, port, addresses, decision, &sha256_hex));
}

void record_debug(DecisionLog& log, std::string_view message) {
    if (!log.file) {
        return;
    }
    write_record(log, core::debug_record(origin(log), message));
}

}  // namespace sbx::log
