/*
 * Judges one destination by deny rules, then allow rules, then the policy's defaults; the first
 * step that applies settles the answer and returns its reason, with the matching rule if there was
 * one. The remaining functions turn that reason into a readable phrase and into the fixed name
 * that log records carry.
 */
#include "network/matcher/decision.hpp"

namespace sbx::net {

PolicyDecision decide(const DestinationMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> addresses) {
    // Deny first, so that a destination on both lists is refused.
    if (auto m = find_match(matcher.deny_rules, host, addresses)) {
        return {false, DecisionReason::DenyList, std::move(m)};
    }
    if (auto m = find_match(matcher.allow_rules, host, addresses)) {
        return {true, DecisionReason::AllowList, std::move(m)};
    }
    // Any allow entry turns the policy into an allow list, whatever the default says.
    if (matcher.allow_list_present) {
        // Same reason as an allowed match, but with no rule attached; only the allowed flag tells
        // the two apart.
        return {false, DecisionReason::AllowList, std::nullopt};
    }
    if (matcher.default_deny) {
        return {false, DecisionReason::DefaultDeny, std::nullopt};
    }
    return {true, DecisionReason::DefaultAllow, std::nullopt};
}

// The phrase for AllowList describes a refusal, so it does not suit a decision that an allow rule
// has permitted.
std::string_view reason_text(DecisionReason reason) {
    switch (reason) {
        case DecisionReason::DenyList:
            return "deny list";
        case DecisionReason::AllowList:
        case DecisionReason::DefaultDeny:
            return "not on allow list";
        case DecisionReason::DefaultAllow:
            return "allowed by default";
        case DecisionReason::UnsupportedProtocol:
            return "unsupported protocol";
    }
    // Reached only by a value outside the enumerators.
    return "unsupported protocol";
}

std::string_view wire_name(DecisionReason reason) {
    switch (reason) {
        case DecisionReason::DenyList:
            return "deny_list";
        case DecisionReason::AllowList:
            return "allow_list";
        case DecisionReason::DefaultDeny:
            return "default_deny";
        case DecisionReason::DefaultAllow:
            return "default_allow";
        case DecisionReason::UnsupportedProtocol:
            return "unsupported_protocol";
    }
    return "unsupported_protocol";
}

}  // namespace sbx::net
