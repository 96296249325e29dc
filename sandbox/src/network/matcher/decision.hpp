// The allow-or-deny decision for one destination.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/matcher/ip_address.hpp"
#include "network/matcher/matcher.hpp"

namespace sbx::net {

enum class DecisionReason { DenyList, AllowList, DefaultDeny, DefaultAllow, UnsupportedProtocol };

struct PolicyDecision {
    bool allowed = false;
    DecisionReason reason = DecisionReason::DefaultDeny;
    std::optional<std::string> matched_rule;
};

PolicyDecision decide(const DestinationMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> addresses);

// "deny list", "not on allow list", "allowed by default", "unsupported protocol".
std::string_view reason_text(DecisionReason reason);
// "deny_list", "allow_list", "default_deny", "default_allow", "unsupported_protocol".
std::string_view wire_name(DecisionReason reason);

}  // namespace sbx::net
