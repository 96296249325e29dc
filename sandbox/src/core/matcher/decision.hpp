// The allow-or-deny decision for one destination.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/matcher/ip_address.hpp"
#include "core/matcher/matcher.hpp"

namespace sbx::core {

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

// What allowed a destination.
enum class AllowedBy { Nothing, HostRule, NetworkRule, Default };

// One destination judged: the decision, what allowed it, the addresses the decision saw (and
// the record lists) and, when allowed, the addresses that may be connected to.
struct Judgement {
    PolicyDecision decision;
    AllowedBy allowed_by = AllowedBy::Nothing;
    std::vector<IpAddress> addresses;
    std::vector<IpAddress> targets;
};

// The judgement of a destination before any lookup, when the matcher skips the lookups that
// cannot matter, the host is a name (not an address literal) and denial_without_addresses
// denies it. None: look the name up and call judge.
std::optional<Judgement> judge_without_lookup(const DestinationMatcher& matcher,
                                              std::string_view host);

// The judgement of a destination from what the lookup gave: its addresses in the resolver's
// order and the name that answered (empty for none). Every address is judged in each form that
// reaches the same place (judged_addresses); the deny rules also see the name that answered
// (denial_of_answered_name). The targets are the resolved addresses in their connect form, in
// order, without duplicates. After an allow by a network rule only addresses that an allow
// network rule contains (in one of their judged forms) are targets: the rule vouched for them
// and not for the destination's other addresses. After an allow by a host name rule or the
// default every address is a target; the deny rules saw them all. Each list is searched once.
Judgement judge(const DestinationMatcher& matcher, std::string_view host,
                std::span<const IpAddress> resolved, std::string_view answered_name);

// "deny list", "not on allow list", "allowed by default", "unsupported protocol".
std::string_view reason_text(DecisionReason reason);
// "deny_list", "allow_list", "default_deny", "default_allow", "unsupported_protocol".
std::string_view wire_name(DecisionReason reason);

}  // namespace sbx::core
