// The command line read: options, the trailing command, the parser's verdict.
#include "main/cli.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "common/port.hpp"

namespace sbx {

namespace {

// Options that take a value; the flag that marks presence lives in the option itself.
CLI::Option* once(CLI::Option* o) {
    return o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Internal options stay out of the help text but keep their names in error messages (an
// option in CLI11's empty group would lose its name there).
const std::string hidden = "internal";

class PublicHelp : public CLI::Formatter {
  public:
    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> opts) const override {
        if (group == hidden) {
            return {};
        }
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
    }
};

// A flag takes no value: CLI11 would read "--run-proxy=false" as the flag given once, and
// so switch it on.
CLI::Option* flag(CLI::App& app, const std::string& name, const std::string& description) {
    return app.add_flag(name, description)->disable_flag_override();
}

// A port is a decimal integer, optionally with a "+" sign. CLI11 reads integers with C's
// base prefixes ("0x10", and "010" as octal 8) and lets white space through, so the text is
// checked here and handed on as plain decimal without leading zeros.
const CLI::Validator decimal_port(
    [](std::string& value) -> std::string {
        auto port = parse_port(value);
        if (!port) {
            return "Value " + value + " is not an integer from 0 to 65535";
        }
        value = std::to_string(*port);
        return {};
    },
    "PORT");

// CLI11 reads a word written like a list ("[a,b]") as that many values of a list option and
// drops "[]"; the command's words must reach the child as they were given. Such words, and
// words that already start with the mark, are marked before parsing so that CLI11 sees no
// list, and every value read loses one mark again.
constexpr char kMark = '\x01';

std::string mark(std::string word) {
    if (!word.empty() && ((word.front() == '[' && word.back() == ']') || word.front() == kMark)) {
        word.insert(word.begin(), kMark);
    }
    return word;
}

std::string unmark(std::string value) {
    if (!value.empty() && value.front() == kMark) {
        value.erase(value.begin());
    }
    return value;
}

}  // namespace

CliOutcome parse_command_line(const std::vector<std::string>& args) {
    CLI::App app("Sandboxing helper for Zandrel shell-exec", "orvanesandbox");
    app.positionals_at_end();
    app.formatter(std::make_shared<PublicHelp>());

    Cli cli;
    std::string policy, policy_json, fwd_socket, fwd_socks_socket, linux_mode;
    std::uint16_t fwd_http = 0, fwd_socks = 0;

    auto* o_policy = once(app.add_option(
        "--policy", policy,
        "Path to the unified policy file (JSON). The file contains the sandbox filesystem policy, "
        "optional network filtering policy, and the network-strict flag"));
    o_policy->type_name("POLICY");
    auto* o_policy_json = once(
        app.add_option("--policy-json", policy_json,
                       "Network policy as inline JSON string (internal, used by --run-proxy)"));
    o_policy_json->type_name("POLICY_JSON")->group(hidden);
    auto* o_run_proxy = once(flag(app, "--run-proxy", "Run in proxy-only mode (internal)"));
    o_run_proxy->group(hidden);
    auto* o_forwarder = once(flag(app, "--run-socket-forwarder",
                                  "Run as socket forwarder (internal, runs inside sandbox)"));
    o_forwarder->group(hidden);
    auto* o_fwd_socket =
        once(app.add_option("--forwarder-socket", fwd_socket,
                            "UNIX socket path to forward to (for socket forwarder mode)"));
    o_fwd_socket->type_name("FORWARDER_SOCKET")->group(hidden);
    auto* o_fwd_socks_socket =
        once(app.add_option("--forwarder-socks-socket", fwd_socks_socket,
                            "UNIX SOCKS socket path to forward to (for socket forwarder mode)"));
    o_fwd_socks_socket->type_name("FORWARDER_SOCKS_SOCKET")->group(hidden);
    auto* o_fwd_http =
        once(app.add_option("--forwarder-http-port", fwd_http,
                            "HTTP port to listen on inside sandbox (for socket forwarder mode)"));
    o_fwd_http->type_name("FORWARDER_HTTP_PORT")->group(hidden)->transform(decimal_port);
    auto* o_fwd_socks =
        once(app.add_option("--forwarder-socks-port", fwd_socks,
                            "SOCKS port to listen on inside sandbox (for socket forwarder mode)"));
    o_fwd_socks->type_name("FORWARDER_SOCKS_PORT")->group(hidden)->transform(decimal_port);
    auto* o_linux_inner =
        once(flag(app, "--run-linux-inner", "Run as the Bubblewrap inner helper stage (internal)"));
    o_linux_inner->group(hidden);
    auto* o_linux_mode =
        once(app.add_option("--linux-network-mode", linux_mode,
                            "Linux network mode for the inner helper stage (internal)"));
    o_linux_mode->type_name("LINUX_NETWORK_MODE")->group(hidden);
    auto* o_command = app.add_option("COMMAND", cli.command,
                                     "Command to execute under sandbox (everything after --)");
    o_command->type_name("COMMAND");
    auto* o_preflight = once(
        flag(app, "--preflight-only",
             "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported"));

    // CLI11 takes the words after the program name, last first.
    std::vector<std::string> words;
    for (std::size_t i = args.size(); i > 1; --i) {
        words.push_back(mark(args[i - 1]));
    }
    CliOutcome outcome;
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        outcome.out = app.help();
        return outcome;
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::erase(what, kMark);
        outcome.err = what + "\nRun with --help for more information.\n";
        outcome.exit_code = 2;
        return outcome;
    }

    auto opt = [](CLI::Option* o, std::string& v) {
        return o->count() > 0 ? std::optional<std::string>(unmark(std::move(v))) : std::nullopt;
    };
    for (auto& word : cli.command) {
        word = unmark(std::move(word));
    }
    cli.policy = opt(o_policy, policy);
    cli.policy_json = opt(o_policy_json, policy_json);
    cli.run_proxy = o_run_proxy->count() > 0;
    cli.run_socket_forwarder = o_forwarder->count() > 0;
    cli.forwarder_socket = opt(o_fwd_socket, fwd_socket);
    cli.forwarder_socks_socket = opt(o_fwd_socks_socket, fwd_socks_socket);
    if (o_fwd_http->count() > 0) {
        cli.forwarder_http_port = fwd_http;
    }
    if (o_fwd_socks->count() > 0) {
        cli.forwarder_socks_port = fwd_socks;
    }
    cli.run_linux_inner = o_linux_inner->count() > 0;
    cli.linux_network_mode = opt(o_linux_mode, linux_mode);
    cli.preflight_only = o_preflight->count() > 0;
    outcome.cli = std::move(cli);
    return outcome;
}

}  // namespace sbx
