// The allow-or-deny decision for one destination, and its reasons' texts.
#include "core/matcher/decision.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"

namespace sbx::core {

namespace {

// Where the allow list leaves a destination no rule of it matched.
PolicyDecision unlisted(const DestinationMatcher& matcher) {
    // Any allow entry turns the policy into an allow list, whatever the default says.
    if (matcher.allow_list_present) {
        return {false, DecisionReason::AllowList, std::nullopt};
    }
    if (matcher.default_deny) {
        return {false, DecisionReason::DefaultDeny, std::nullopt};
    }
    return {true, DecisionReason::DefaultAllow, std::nullopt};
}

}  // namespace

PolicyDecision decide(const DestinationMatcher& matcher, std::string_view host,
                      std::span<const IpAddress> addresses) {
    // Deny first, so that a destination on both lists is refused.
    if (auto m = find_match(matcher.deny_rules, host, addresses)) {
        return {false, DecisionReason::DenyList, std::move(m)};
    }
    if (auto m = find_match(matcher.allow_rules, host, addresses)) {
        return {true, DecisionReason::AllowList, std::move(m)};
    }
    return unlisted(matcher);
}

std::optional<PolicyDecision> denial_without_addresses(const DestinationMatcher& matcher,
                                                       std::string_view host) {
    if (auto m = find_name_match(matcher.deny_rules, host)) {
        return PolicyDecision{false, DecisionReason::DenyList, std::move(m)};
    }
    // Only an allow rule on addresses can turn the name's denial into an allow; a deny rule on
    // addresses can only deny it too, with another reason.
    if (!matcher.allow_rules.networks.empty() || find_name_match(matcher.allow_rules, host)) {
        return std::nullopt;
    }
    PolicyDecision decision = unlisted(matcher);
    if (decision.allowed) {
        return std::nullopt;
    }
    return decision;
}

std::optional<PolicyDecision> denial_of_answered_name(const DestinationMatcher& matcher,
                                                      std::string_view host,
                                                      std::string_view answered_name) {
    if (answered_name.empty() || ascii::iequals(answered_name, host)) {
        return std::nullopt;
    }
    if (auto m = find_name_match(matcher.deny_rules, answered_name)) {
        return PolicyDecision{false, DecisionReason::DenyList, std::move(m)};
    }
    return std::nullopt;
}

namespace {

bool is_v4_mapped(const IpAddress& a) {
    static constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.v6 && std::equal(prefix.begin(), prefix.end(), a.bytes.begin());
}

IpAddress carried_v4(const IpAddress& a) {
    return IpAddress::v4_from({a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]});
}

IpAddress loopback(bool v6) {
    if (v6) {
        std::array<std::uint8_t, 16> b{};
        b[15] = 1;
        return IpAddress::v6_from(b);
    }
    return IpAddress::v4_from({127, 0, 0, 1});
}

// 0.0.0.0/8 ("this network") and ::.
bool is_unspecified(const IpAddress& a) {
    if (!a.v6) {
        return a.bytes[0] == 0;
    }
    return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Keeps the first occurrence and the order of the rest. find_match goes through addresses in
// order, so the order decides which rule is reported.
void add_unique(std::vector<IpAddress>& out, const IpAddress& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) {
        out.push_back(a);
    }
}

// `a` and the addresses reached through it, `a` first.
std::vector<IpAddress> forms_of(const IpAddress& a) {
    std::vector<IpAddress> forms{a};
    if (is_v4_mapped(a)) {
        forms.push_back(carried_v4(a));
    }
    // Judged by the loopback address even where the kernel refuses the connection (0.1.2.3):
    // which of them reach it differs between systems.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        if (is_unspecified(forms[i])) {
            add_unique(forms, loopback(forms[i].v6));
        }
    }
    return forms;
}

}  // namespace

std::vector<IpAddress> judged_addresses(std::span<const IpAddress> addresses) {
    std::vector<IpAddress> out;
    // The given addresses go in first, in a pass of their own, so a network rule that contains one
    // of them is reported ahead of a rule that contains just a derived form.
    for (const auto& a : addresses) {
        add_unique(out, a);
    }
    for (const auto& a : addresses) {
        for (const auto& form : forms_of(a)) {
            add_unique(out, form);
        }
    }
    return out;
}

IpAddress connect_form(const IpAddress& a) {
    IpAddress reached = is_v4_mapped(a) ? carried_v4(a) : a;
    if (reached == IpAddress{} || reached == IpAddress::v6_from({})) {
        return loopback(reached.v6);
    }
    return reached;
}

std::optional<Judgement> judge_without_lookup(const DestinationMatcher& matcher,
                                              std::string_view host) {
    if (!matcher.skip_lookups_that_cannot_matter || parse_ip_literal(host)) {
        return std::nullopt;
    }
    auto denied = denial_without_addresses(matcher, host);
    if (!denied) {
        return std::nullopt;
    }
    Judgement out;
    out.decision = std::move(*denied);
    return out;
}

namespace {

// The decision's allow half once the deny rules passed the destination, with the targets.
void judge_allow(const DestinationMatcher& matcher, std::string_view host,
                 std::span<const IpAddress> resolved, Judgement& out) {
    if (auto m = find_name_match(matcher.allow_rules, host)) {
        out.decision = {true, DecisionReason::AllowList, std::move(m)};
        out.allowed_by = AllowedBy::HostRule;
        for (const auto& a : resolved) {
            add_unique(out.targets, connect_form(a));
        }
        return;
    }
    // The allow network rules are searched once: per judged address the first one that
    // contains it. The first judged address contained decides, as find_match would; every
    // resolved address with a form contained is a target.
    std::vector<std::optional<std::size_t>> rule_of;
    rule_of.reserve(out.addresses.size());
    for (const auto& a : out.addresses) {
        rule_of.push_back(network_rule_containing(matcher.allow_rules, a));
    }
    const auto first = std::find_if(rule_of.begin(), rule_of.end(),
                                    [](const auto& rule) { return rule.has_value(); });
    if (first == rule_of.end()) {
        out.decision = unlisted(matcher);
        if (out.decision.allowed) {
            out.allowed_by = AllowedBy::Default;
            for (const auto& a : resolved) {
                add_unique(out.targets, connect_form(a));
            }
        }
        return;
    }
    out.decision = {true, DecisionReason::AllowList, matcher.allow_rules.networks[**first].text};
    out.allowed_by = AllowedBy::NetworkRule;
    auto contained = [&](const IpAddress& form) {
        auto at = std::find(out.addresses.begin(), out.addresses.end(), form);
        return at != out.addresses.end() && rule_of[at - out.addresses.begin()].has_value();
    };
    for (const auto& a : resolved) {
        const std::vector<IpAddress> forms = forms_of(a);
        if (std::any_of(forms.begin(), forms.end(), contained)) {
            add_unique(out.targets, connect_form(a));
        }
    }
}

}  // namespace

Judgement judge(const DestinationMatcher& matcher, std::string_view host,
                std::span<const IpAddress> resolved, std::string_view answered_name) {
    Judgement out;
    out.addresses = judged_addresses(resolved);
    // Deny first, so that a destination on both lists is refused.
    if (auto m = find_name_match(matcher.deny_rules, host)) {
        out.decision = {false, DecisionReason::DenyList, std::move(m)};
        return out;
    }
    if (auto m = find_network_match(matcher.deny_rules, out.addresses)) {
        out.decision = {false, DecisionReason::DenyList, std::move(m)};
        return out;
    }
    judge_allow(matcher, host, resolved, out);
    if (out.decision.allowed) {
        if (auto denied = denial_of_answered_name(matcher, host, answered_name)) {
            out = Judgement{std::move(*denied), AllowedBy::Nothing, std::move(out.addresses), {}};
        }
    }
    return out;
}

std::string_view reason_text(DecisionReason reason) {
    switch (reason) {
        case DecisionReason::DenyList:
            return "deny list";
        // The shared text is worded for a refusal, so it fits an AllowList decision whose allowed
        // is false.
        case DecisionReason::AllowList:
        case DecisionReason::DefaultDeny:
            return "not on allow list";
        case DecisionReason::DefaultAllow:
            return "allowed by default";
        case DecisionReason::UnsupportedProtocol:
            return "unsupported protocol";
    }
    // Reached by a value outside the enumerators. The switch has no default, which lets a compiler
    // warn when a new reason is not handled.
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

}  // namespace sbx::core
