// The command line: options, the trailing command, and the parser's verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sbx {

struct Cli {
    std::optional<std::string> policy;
    std::optional<std::string> policy_json;
    bool run_proxy = false;
    bool run_socket_forwarder = false;
    std::optional<std::string> forwarder_socket;
    std::optional<std::string> forwarder_socks_socket;
    std::optional<std::uint16_t> forwarder_http_port;
    std::optional<std::uint16_t> forwarder_socks_port;
    bool run_linux_inner = false;
    std::optional<std::string> linux_network_mode;
    std::vector<std::string> command;
    bool preflight_only = false;
};

// What parsing decided: run with the options, or stop with text to print and an exit code
// (help: standard output, 0; a rejected line: standard error, 2).
struct CliOutcome {
    std::optional<Cli> cli;
    std::string out;
    std::string err;
    int exit_code = 0;
};

// args[0] is the program's name.
CliOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace sbx
