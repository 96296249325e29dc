// The network policy document read and validated.
#include "core/policy/network_policy.hpp"

#include <array>

#include "common/json.hpp"

namespace sbx::core {
namespace {

using json::Node;
using json::read_optional;
using json::Reader;

Result<LoggingConfig> read_logging(const Reader& r, const Node& n) {
    static constexpr std::array<std::string_view, 2> names = {"decisionLogPath", "logFormat"};
    // The texts accepted for the format. A further format needs its own pair here and a larger
    // array size.
    static constexpr std::array<std::pair<std::string_view, LogFormat>, 1> formats = {
        {{"jsonl", LogFormat::Jsonl}}};
    auto fields = r.record(n, names, "struct LoggingConfig");
    if (!fields) {
        return fail(std::move(fields).error());
    }
    const auto [decision_log_path, log_format] = *fields;
    LoggingConfig cfg;
    if (auto read = read_optional(decision_log_path, cfg.decision_log_path,
                                  [&](const Node& v) { return r.optional_string(v); });
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read =
            read_optional(log_format, cfg.log_format,
                          [&](const Node& v) { return r.unit_enum(v, "LogFormat", formats); });
        !read) {
        return fail(std::move(read).error());
    }
    return cfg;
}

Result<NetworkPolicy> read_policy(const Reader& r, const Node& n) {
    static constexpr std::array<std::string_view, 5> names = {"version", "default", "allow", "deny",
                                                              "logging"};
    static constexpr std::array<std::pair<std::string_view, DefaultAction>, 2> actions = {
        {{"allow", DefaultAction::Allow}, {"deny", DefaultAction::Deny}}};
    auto fields = r.record(n, names, "struct NetworkPolicy");
    if (!fields) {
        return fail(std::move(fields).error());
    }
    // The fields are bound by position, so this list must stay in the order of names. Swapping
    // allow and deny in one place would still compile and would turn the policy around.
    const auto [version, default_action, allow, deny, logging] = *fields;
    // Shared by allow and deny, so both lists accept the same JSON shape.
    const auto string_list = [&](const Node& v) { return r.string_list(v); };
    NetworkPolicy p;
    if (auto read = read_optional(version, p.version, [&](const Node& v) { return r.u32(v); });
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read =
            read_optional(default_action, p.default_action,
                          [&](const Node& v) { return r.unit_enum(v, "DefaultAction", actions); });
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(allow, p.allow, string_list); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(deny, p.deny, string_list); !read) {
        return fail(std::move(read).error());
    }
    // The nested object is read with the same reader, and an error inside it is passed on
    // unchanged as an error of the whole policy.
    if (auto read =
            read_optional(logging, p.logging, [&](const Node& v) { return read_logging(r, v); });
        !read) {
        return fail(std::move(read).error());
    }
    return p;
}

// Each entry replaced by its normalised text; the first entry that does not compile
// stops the list with the compiler's text. The proxy builds its matcher from the
// normalised texts, so each must compile again: a few entries (":2./" normalises to ":2",
// which has no host left once its port is cut) pass once and fail the second time, and a
// policy accepted here must never stop the proxy from starting.
Result<std::vector<std::string>> normalise(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        auto rule = compile_rule(entry);
        if (!rule) {
            return fail(std::move(rule).error());
        }
        // This compiles the normalised text and not the entry, which is what the matcher will be
        // given later. The second result serves as a check and is then dropped.
        if (auto again = compile_rule(rule->text); !again) {
            return fail(std::move(again).error());
        }
        out.push_back(std::move(rule->text));
    }
    return out;
}

}  // namespace

// Puts the kind in front and the message in brackets, for example "policy validation error
// (unsupported policy version 2)".
std::string PolicyError::display() const {
    return (kind == Kind::Parse ? "policy parse error (" : "policy validation error (") + message +
           ")";
}

Result<NetworkPolicy, PolicyError> parse_network_policy(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) {
        return fail(PolicyError{PolicyError::Kind::Parse, std::move(doc).error()});
    }
    auto read = read_policy(Reader(*doc), doc->root());
    if (!read) {
        return fail(PolicyError{PolicyError::Kind::Parse, std::move(read).error()});
    }
    NetworkPolicy policy = std::move(read).value();
    // Tested before the rule lists, so a policy with another version and a bad entry is reported
    // for its version.
    if (policy.version != 1) {
        return fail(PolicyError{PolicyError::Kind::Validation,
                                "unsupported policy version " + std::to_string(policy.version)});
    }
    // The deny list is checked first, so its errors are the ones reported.
    auto deny = normalise(policy.deny);
    if (!deny) {
        // The prefix names the list, because the compiler's text does not: a blank entry gives
        // "deny invalid: empty pattern".
        return fail(PolicyError{PolicyError::Kind::Validation, "deny invalid: " + deny.error()});
    }
    auto allow = normalise(policy.allow);
    if (!allow) {
        return fail(PolicyError{PolicyError::Kind::Validation, "allow invalid: " + allow.error()});
    }
    // Both lists are replaced once both have passed. The caller thus gets the normalised entries
    // and not the wording of the file.
    policy.deny = std::move(deny).value();
    policy.allow = std::move(allow).value();
    return policy;
}

}  // namespace sbx::core
