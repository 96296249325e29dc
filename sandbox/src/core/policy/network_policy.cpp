#include "core/policy/network_policy.hpp"

#include <array>

#include "common/json.hpp"

namespace sbx::net {
namespace {

using json::Document;
using json::Node;
using Kind = json::Node::Kind;

// Typed reading of the policy tree; every problem is a reader message with its place.
class Reader {
  public:
    explicit Reader(const Document& doc) : doc_(doc) {}

    template <std::size_t N>
    Result<std::array<const Node*, N>> fields(const Node& n,
                                              const std::array<std::string_view, N>& names,
                                              std::string_view what) const {
        std::array<const Node*, N> found{};
        if (n.kind == Kind::Array) {
            // The record written as the sequence of its values; missing trailing values
            // take their defaults.
            if (n.items.size() > N) {
                return fail(doc_.error_at(n, "invalid length " + std::to_string(n.items.size()) +
                                                 ", expected fewer elements in array"));
            }
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                found[i] = &n.items[i];
            }
            return found;
        }
        if (n.kind != Kind::Object) {
            return fail(doc_.invalid_type(n, what));
        }
        // Keys the record does not know are ignored; a known key may appear once.
        for (const auto& [key, value] : n.members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key == names[i]) {
                    if (found[i] != nullptr) {
                        return fail(doc_.duplicate_field(value, names[i]));
                    }
                    found[i] = &value;
                }
            }
        }
        return found;
    }

    Result<std::uint32_t> u32(const Node& n) const {
        if (n.kind == Kind::Uint) {
            if (n.uint_value > 0xFFFFFFFFu) {
                return fail(
                    doc_.error_at(n, "invalid value: " + json::describe(n) + ", expected u32"));
            }
            return static_cast<std::uint32_t>(n.uint_value);
        }
        // Below zero, or an integer beyond 64 bits: out of range rather than a wrong type.
        if (n.kind == Kind::Int || (n.kind == Kind::Double && !n.integer_text.empty())) {
            return fail(doc_.error_at(n, "invalid value: " + json::describe(n) + ", expected u32"));
        }
        return fail(doc_.invalid_type(n, "u32"));
    }

    Result<std::string> string(const Node& n) const {
        if (n.kind != Kind::String) {
            return fail(doc_.invalid_type(n, "a string"));
        }
        return n.string;
    }

    Result<std::optional<std::string>> optional_string(const Node& n) const {
        if (n.kind == Kind::Null) {
            return std::optional<std::string>();
        }
        auto s = string(n);
        if (!s) {
            return fail(std::move(s).error());
        }
        return std::optional<std::string>(std::move(*s));
    }

    Result<std::vector<std::string>> string_list(const Node& n) const {
        if (n.kind != Kind::Array) {
            return fail(doc_.invalid_type(n, "a sequence"));
        }
        std::vector<std::string> out;
        out.reserve(n.items.size());
        for (const Node& item : n.items) {
            auto s = string(item);
            if (!s) {
                return fail(std::move(s).error());
            }
            out.push_back(std::move(*s));
        }
        return out;
    }

    // A unit-only enumeration: its name as a string, or a one-key object {"name": null}.
    template <class E, std::size_t N>
    Result<E> unit_enum(const Node& n, std::string_view type,
                        const std::array<std::pair<std::string_view, E>, N>& variants) const {
        const std::string* name = nullptr;
        const Node* payload = nullptr;
        if (n.kind == Kind::String) {
            name = &n.string;
        } else if (n.kind == Kind::Object) {
            if (n.members.size() != 1) {
                return fail(doc_.error_at(n, "invalid value: map with " +
                                                 std::to_string(n.members.size()) +
                                                 " keys, expected a map with a single key"));
            }
            name = &n.members[0].first;
            payload = &n.members[0].second;
        } else {
            return fail(doc_.invalid_type(n, "enum " + std::string(type)));
        }
        for (const auto& [text, value] : variants) {
            if (*name == text) {
                if (payload != nullptr && payload->kind != Kind::Null) {
                    return fail(doc_.invalid_type(*payload, "unit variant"));
                }
                return value;
            }
        }
        std::string expected;
        for (std::size_t i = 0; i < N; ++i) {
            expected += i == 0 ? "" : (i + 1 == N ? " or " : ", ");
            expected += "`" + std::string(variants[i].first) + "`";
        }
        return fail(doc_.error_at(payload != nullptr ? *payload : n,
                                  "unknown variant `" + *name + "`, expected " + expected));
    }

  private:
    const Document& doc_;
};

Result<LoggingConfig> read_logging(const Reader& r, const Node& n) {
    static constexpr std::array<std::string_view, 2> names = {"decisionLogPath", "logFormat"};
    auto f = r.fields(n, names, "struct LoggingConfig");
    if (!f) {
        return fail(std::move(f).error());
    }
    LoggingConfig cfg;
    if (const Node* v = (*f)[0]) {
        auto path = r.optional_string(*v);
        if (!path) {
            return fail(std::move(path).error());
        }
        cfg.decision_log_path = std::move(*path);
    }
    if (const Node* v = (*f)[1]) {
        static constexpr std::array<std::pair<std::string_view, LogFormat>, 1> formats = {
            {{"jsonl", LogFormat::Jsonl}}};
        auto format = r.unit_enum(*v, "LogFormat", formats);
        if (!format) {
            return fail(std::move(format).error());
        }
        cfg.log_format = *format;
    }
    return cfg;
}

Result<NetworkPolicy> read_policy(const Reader& r, const Node& n) {
    static constexpr std::array<std::string_view, 5> names = {"version", "default", "allow", "deny",
                                                              "logging"};
    auto f = r.fields(n, names, "struct NetworkPolicy");
    if (!f) {
        return fail(std::move(f).error());
    }
    NetworkPolicy p;
    if (const Node* v = (*f)[0]) {
        auto version = r.u32(*v);
        if (!version) {
            return fail(std::move(version).error());
        }
        p.version = *version;
    }
    if (const Node* v = (*f)[1]) {
        static constexpr std::array<std::pair<std::string_view, DefaultAction>, 2> actions = {
            {{"allow", DefaultAction::Allow}, {"deny", DefaultAction::Deny}}};
        auto action = r.unit_enum(*v, "DefaultAction", actions);
        if (!action) {
            return fail(std::move(action).error());
        }
        p.default_action = *action;
    }
    for (auto [index, list] : {std::pair{2, &p.allow}, std::pair{3, &p.deny}}) {
        if (const Node* v = (*f)[static_cast<std::size_t>(index)]) {
            auto entries = r.string_list(*v);
            if (!entries) {
                return fail(std::move(entries).error());
            }
            *list = std::move(*entries);
        }
    }
    if (const Node* v = (*f)[4]) {
        auto logging = read_logging(r, *v);
        if (!logging) {
            return fail(std::move(logging).error());
        }
        p.logging = std::move(*logging);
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
        if (auto again = compile_rule(rule->text); !again) {
            return fail(std::move(again).error());
        }
        out.push_back(std::move(rule->text));
    }
    return out;
}

}  // namespace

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
    if (policy.version != 1) {
        return fail(PolicyError{PolicyError::Kind::Validation,
                                "unsupported policy version " + std::to_string(policy.version)});
    }
    // The deny list is checked first, so its errors are the ones reported.
    auto deny = normalise(policy.deny);
    if (!deny) {
        return fail(PolicyError{PolicyError::Kind::Validation, "deny invalid: " + deny.error()});
    }
    auto allow = normalise(policy.allow);
    if (!allow) {
        return fail(PolicyError{PolicyError::Kind::Validation, "allow invalid: " + allow.error()});
    }
    policy.deny = std::move(deny).value();
    policy.allow = std::move(allow).value();
    return policy;
}

}  // namespace sbx::net
