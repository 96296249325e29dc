// The command log: one plain-text line when a command starts and one when it ends, plus
// debug notes under SBX_DEBUG. Writing it never fails a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sbx::launcher {

// The words joined by single spaces, unquoted, cut to at most 200 bytes without splitting
// a UTF-8 character.
std::string command_summary(const std::vector<std::string>& words);

// The text as one log line of valid UTF-8: line breaks, tabs and other control characters
// (C0, DEL, C1, U+2028, U+2029) become "\n", "\r", "\t", "\x1b", "\u2028" and the like, and
// bytes that are not UTF-8 become "\xHH". Other text, backslashes included, stays as it is.
std::string escape_log_text(std::string_view text);

// Appends the line, escaped as above, and a line feed to the log file in log_dir, when
// log_dir is an existing directory; a link in the log file's place is not followed, and
// every failure drops the line silently.
void log_command_event(std::string_view line, const std::string& log_dir);

// Under SBX_DEBUG: "DEBUG: {message}" into the log and the message on standard error.
void debug_note(std::string_view message, const std::string& log_dir);

}  // namespace sbx::launcher
