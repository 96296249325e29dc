// Allow and deny rules: compiling entry texts and matching destinations against them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/matcher/ip_address.hpp"

namespace sbx::core {

enum class RuleKind { Exact, Wildcard, Network };

struct IpNetwork {
    IpAddress address;  // bits beyond the prefix are kept as written and ignored
    unsigned prefix = 0;
};

struct CompiledRule {
    std::string text;  // the normalised entry text
    RuleKind kind = RuleKind::Exact;
    std::string key;    // Exact: the host; Wildcard: the suffix
    IpNetwork network;  // Network only
};

// Errors: "empty pattern", "empty domain pattern", "invalid wildcard pattern",
// "unsupported wildcard pattern".
Result<CompiledRule> compile_rule(std::string_view entry);

struct RuleSet {
    struct Named {
        std::string key;
        std::string text;
    };
    struct Net {
        std::string text;
        IpNetwork network;
    };
    std::vector<Named> exact;
    std::vector<Named> wildcard;
    std::vector<Net> networks;
};

Result<RuleSet> build_rule_set(const std::vector<std::string>& entries);

// The text of the first matching rule: exact, then wildcard (on the host), then network
// rules (on the addresses, address order first).
std::optional<std::string> find_match(const RuleSet& rules, std::string_view host,
                                      std::span<const IpAddress> addresses);
// The two halves of find_match, for a caller that needs them apart: the host name rules
// (exact, then wildcard), and the network rules on the addresses.
std::optional<std::string> find_name_match(const RuleSet& rules, std::string_view host);
std::optional<std::string> find_network_match(const RuleSet& rules,
                                              std::span<const IpAddress> addresses);
// The index in rules.networks of the first network rule containing `a`.
std::optional<std::size_t> network_rule_containing(const RuleSet& rules, const IpAddress& a);

enum class DefaultAction { Allow, Deny };

struct DestinationMatcher {
    RuleSet deny_rules;
    RuleSet allow_rules;
    bool default_deny = true;
    bool allow_list_present = false;
    // The command can reach the resolver only through the proxy (kernel confinement): a
    // destination denied whatever its addresses are is not looked up, since the lookup
    // itself would carry the name out of the sandbox.
    bool skip_lookups_that_cannot_matter = false;

    // Error: the compiler's text of the first failing entry (deny list first).
    static Result<DestinationMatcher> build(const std::vector<std::string>& deny,
                                            const std::vector<std::string>& allow,
                                            DefaultAction default_action);
};

}  // namespace sbx::core
