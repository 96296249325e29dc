// Command words quoted into one Windows command line and read back.
#include "core/env/command_line.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "common/wtf8.hpp"

namespace sbx::core {

namespace {

bool needs_quotes(std::string_view word) {
    if (word.empty()) {
        return true;
    }
    for (std::size_t i = 0; i < word.size();) {
        char32_t c = text::decode_wtf8(word, i);
        if (c == U'"' || (c != text::kInvalidByte && text::is_white_space(c))) {
            return true;
        }
    }
    return false;
}

// Needs quotes for cmd.exe: every ASCII character but letters, digits and a few known to be
// inert, any control character and any white space (cmd.exe splits on some that the C
// runtime does not, so all of them are quoted).
bool needs_batch_quotes(std::string_view arg) {
    if (arg.empty() || arg.back() == '\\') {
        // Empty: it would vanish. A trailing backslash, quoted, stays apart from the closing
        // quote of a script that writes "%~1".
        return true;
    }
    constexpr std::string_view kInert = R"(#$*+-./:?@\_)";
    for (std::size_t i = 0; i < arg.size();) {
        char32_t c = text::decode_wtf8(arg, i);
        if (c == text::kInvalidByte || c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
            text::is_white_space(c)) {
            return true;
        }
        if (c < 0x80 && !ascii::is_alnum(static_cast<char>(c)) &&
            kInert.find(static_cast<char>(c)) == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// cmd.exe expands %name% even inside quotes, and knows no escape for "%" there. Each "%"
// becomes "%%cd:~,%": the "%cd:~,%" after the first sign is an empty slice of a variable
// that always exists, so it expands to nothing, leaves the sign, and no %name% can form
// across it. Needs command extensions (/e:ON), which the slice syntax belongs to.
void append_percent_safe(std::string& out, char c) {
    if (c == '%') {
        out += "%%cd:~,";
    }
    out += c;
}

void append_batch_argument(std::string& out, std::string_view arg) {
    const bool quote = needs_batch_quotes(arg);
    if (quote) {
        out += '"';
    }
    // Inside quotes cmd.exe leaves & | < > ^ ( ) ! alone. A quote in the argument is doubled,
    // which ends the quoting and starts it again at once, so nothing falls outside it; the
    // backslashes before it are doubled for the C runtime of a program the script passes
    // the argument on to, which reads "" inside quotes as one quote.
    std::size_t pending = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++pending;
            out += c;
            continue;
        }
        if (c == '"') {
            out.append(pending, '\\');
            out += '"';
        }
        pending = 0;
        append_percent_safe(out, c);
    }
    if (quote) {
        out.append(pending, '\\');
        out += '"';
    }
}

}  // namespace

std::string quote_argument(std::string_view word) {
    if (!needs_quotes(word)) {
        return std::string(word);
    }
    std::string out = "\"";
    std::size_t pending = 0;  // backslashes seen but not yet written
    for (char c : word) {
        if (c == '\\') {
            ++pending;
        } else if (c == '"') {
            out.append(2 * pending + 1, '\\');
            out += '"';
            pending = 0;
        } else {
            out.append(pending, '\\');
            out += c;
            pending = 0;
        }
    }
    // Backslashes before the closing quote are doubled so that they stay literal.
    out.append(2 * pending, '\\');
    out += '"';
    return out;
}

std::string build_command_line(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) {
            out += ' ';
        }
        out += quote_argument(w);
    }
    return out;
}

bool is_batch_file(std::string_view path) {
    while (!path.empty() && (path.back() == '.' || path.back() == ' ')) {
        path.remove_suffix(1);
    }
    if (path.size() < 4) {
        return false;
    }
    const std::string_view ext = path.substr(path.size() - 4);
    return ascii::iequals(ext, ".bat") || ascii::iequals(ext, ".cmd");
}

Result<std::string> build_batch_command_line(std::string_view interpreter, std::string_view script,
                                             const std::vector<std::string>& args) {
    if (script.empty() || script.find('"') != std::string_view::npos || script.back() == '\\') {
        return fail("cannot run batch file " + std::string(script) + ": not a file name");
    }
    for (const std::string& arg : args) {
        if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fail("cannot pass an argument holding a line break to batch file " +
                        std::string(script) + ": cmd.exe would end the command there");
        }
    }
    // /d: no AutoRun commands from the registry; /e:ON: the "%" guard needs extensions;
    // /v:OFF: "!" is not expanded. With more than two quotes after /c, cmd.exe drops the
    // first and the last and runs the rest, so the script name keeps its own quotes.
    std::string out = quote_argument(interpreter);
    out += " /e:ON /v:OFF /d /c \"\"";
    for (char c : script) {
        append_percent_safe(out, c);
    }
    out += '"';
    for (const std::string& arg : args) {
        out += ' ';
        append_batch_argument(out, arg);
    }
    out += '"';
    // Counted in UTF-16 units before cmd.exe expands anything: a "%" is eight characters here.
    if (const std::size_t units = text::utf16_from_wtf8(out).size(); units > kCmdLineLimit) {
        return fail("cannot pass a command line of " + std::to_string(units) +
                    " characters to batch file " + std::string(script) +
                    ": cmd.exe reads at most " + std::to_string(kCmdLineLimit));
    }
    return out;
}

std::optional<std::string> program_in_directory(std::string_view program,
                                                std::string_view directory) {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    const bool has_directory_part = program.find_first_of("\\/") != std::string_view::npos;
    const bool root_relative = !program.empty() && sep(program.front());
    const bool has_drive = program.size() >= 2 && program[1] == ':';
    if (!has_directory_part || root_relative || has_drive || directory.empty()) {
        return std::nullopt;
    }
    std::string out(directory);
    if (!sep(out.back())) {
        out += '\\';
    }
    out += program;
    return out;
}

}  // namespace sbx::core
