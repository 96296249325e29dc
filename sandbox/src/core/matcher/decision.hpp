// The allow-or-deny decision for one destination.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/matcher/ip_address.hpp"
#include "core/matcher/matcher.hpp"

namespace sbx::net {

enum class DecisionReason { DenyList, AllowList, DefaultDeny, DefaultAllow, UnsupportedProtocol };

struct PolicyDecision {
    bool allowed = false;
    DecisionReason reason = DecisionReason::DefaultDeny;
    std::optional<std::string> matched_rule;
};

PolicyDecision decide(const DestinationMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> addresses);

// The decision for a host name when it is a denial that no address could change: a host
// name rule of the deny list matches (deny rules come first, names before networks), or the
// allow list holds no network rule and the name alone is denied. A network rule of the deny
// list may still match the addresses, which changes the reason and the rule recorded, never
// the denial. Otherwise none: the addresses are needed to decide, or to connect.
std::optional<PolicyDecision> denial_without_addresses(const DestinationMatcher& matcher,
                                                       std::string_view host);

// The denial of a destination the resolver answered for under another name (a search list
// turns "secret" into "secret.corp.example"; a CNAME chain ends elsewhere): a host name rule
// of the deny list that matches that name. The deny rules see every name a connection is made
// on the strength of; the allow rules need not, so an allowed name whose canonical name is a
// CDN host stays allowed. None when no deny rule matches or the names are the same.
std::optional<PolicyDecision> denial_of_answered_name(const DestinationMatcher& matcher,
                                                      std::string_view host,
                                                      std::string_view answered_name);

// A connection to one address can reach another: the kernel connects an IPv4-mapped IPv6
// address over IPv4, and an unspecified address (0.0.0.0, ::) to the loopback address of its
// family. Rules are written for the address reached, so each address is judged in every form
// that reaches the same place.

// The addresses to judge for a destination: the given ones first, in their order, then the
// IPv4 address each IPv4-mapped one carries and the loopback address for each unspecified one
// (IPv4 0.0.0.0/8, IPv6 ::); no duplicates.
std::vector<IpAddress> judged_addresses(std::span<const IpAddress> addresses);

// The address a connection is opened to in place of `a`: the carried IPv4 address of an
// IPv4-mapped one, the loopback address for 0.0.0.0 and ::, otherwise `a`. Connecting there
// behaves as the kernel would for `a`, and the same on every platform.
IpAddress connect_form(const IpAddress& a);

// The addresses an allowed destination may be connected to, each in its connect form, in the
// given order, without duplicates. When the allow came from a network rule, only addresses
// that an allow network rule contains (in one of their judged forms) are eligible: the rule
// vouched for them and not for the destination's other addresses. When it came from a host
// name rule or the default, every address is eligible; the deny rules saw them all.
std::vector<IpAddress> connectable_addresses(const DestinationMatcher& matcher,
                                             std::string_view host,
                                             std::span<const IpAddress> addresses,
                                             const PolicyDecision& decision);

// "deny list", "not on allow list", "allowed by default", "unsupported protocol".
std::string_view reason_text(DecisionReason reason);
// "deny_list", "allow_list", "default_deny", "default_allow", "unsupported_protocol".
std::string_view wire_name(DecisionReason reason);

}  // namespace sbx::net
