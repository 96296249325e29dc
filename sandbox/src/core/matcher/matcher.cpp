// Allow and deny rules compiled from their texts and matched against destinations.
#include "core/matcher/matcher.hpp"

#include <array>
#include <cstdint>

#include "common/ascii.hpp"
#include "common/unicode.hpp"

namespace sbx::core {
namespace {

// Turns policy texts into exact, wildcard and network rules, and matches a host and its addresses
// against them. DestinationMatcher::build sends both lists through build_rule_set and
// compile_rule, and the first entry that does not compile fails the whole build. Name keys are
// stored in lower case, and find_name_match lowers and trims the queried host before comparing, so
// a change to one side's normalisation has to suit the other. A match returns the rule's stored
// text, not the host that was asked about.
std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
    }
    return s;
}

// A prefix length: 1 to 3 decimal digits, at most max.
std::optional<unsigned> parse_prefix_length(std::string_view s, unsigned max) {
    // The length limit keeps v at 999 or less, so the loop cannot overflow. Leading zeros are
    // accepted here: "024" is 24.
    if (s.empty() || s.size() > 3 || !ascii::all_digits(s)) {
        return std::nullopt;
    }
    unsigned v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) {
        return std::nullopt;
    }
    return v;
}

// A dotted IPv4 netmask whose one-bits run contiguously from the top.
std::optional<unsigned> parse_netmask(std::string_view s) {
    auto mask = parse_ip_literal(s);
    if (!mask || mask->v6) {
        return std::nullopt;
    }
    std::uint32_t m = (std::uint32_t{mask->bytes[0]} << 24) |
                      (std::uint32_t{mask->bytes[1]} << 16) | (std::uint32_t{mask->bytes[2]} << 8) |
                      std::uint32_t{mask->bytes[3]};
    std::uint32_t inverse = ~m;
    if ((inverse & (inverse + 1)) != 0) {
        return std::nullopt;
    }
    unsigned ones = 0;
    while (ones < 32 && (m & (0x80000000u >> ones)) != 0) {
        ++ones;
    }
    return ones;
}

// A bare address becomes a network of that one address. Bits beyond the prefix are stored as
// written, since contains ignores them. None tells compile_rule to go on and read the text as a
// host name.
std::optional<IpNetwork> parse_network(std::string_view t) {
    std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) {
        auto a = parse_ip_literal(t);
        if (!a) {
            return std::nullopt;
        }
        return IpNetwork{*a, a->v6 ? 128u : 32u};
    }
    std::string_view rest = t.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    auto a = parse_ip_literal(t.substr(0, slash));
    if (!a) {
        return std::nullopt;
    }
    if (a->v6) {
        auto p = parse_prefix_length(rest, 128);
        if (!p) {
            return std::nullopt;
        }
        return IpNetwork{*a, *p};
    }
    auto p = parse_prefix_length(rest, 32);
    // The two forms cannot be confused: a netmask has dots, so it fails as a prefix length and is
    // tried second.
    if (!p) {
        p = parse_netmask(rest);
    }
    if (!p) {
        return std::nullopt;
    }
    return IpNetwork{*a, *p};
}

// Compares the whole bytes of the prefix, then the bits left over. Families never match each
// other, so an IPv4 rule meets an IPv4-mapped address only if the caller also passes the carried
// IPv4 form, as judged_addresses does.
bool contains(const IpNetwork& n, const IpAddress& a) {
    if (n.address.v6 != a.v6) {
        return false;
    }
    unsigned full = n.prefix / 8;
    for (unsigned i = 0; i < full; ++i) {
        if (n.address.bytes[i] != a.bytes[i]) {
            return false;
        }
    }
    unsigned rest = n.prefix % 8;
    // Needed for more than speed: with prefix 128, full is 16 and the comparison below would read
    // past the array. With prefix 0 it accepts every address of the family.
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (n.address.bytes[full] & mask) == (a.bytes[full] & mask);
}

// The suffix "example.com" matches itself and "a.example.com" but not "badexample.com", where no
// dot stands before the suffix. The size test has to come before the index, which would otherwise
// wrap.
bool wildcard_matches(std::string_view suffix, std::string_view h) {
    if (h.size() == suffix.size()) {
        return h == suffix;
    }
    return h.size() > suffix.size() && h.ends_with(suffix) &&
           h[h.size() - suffix.size() - 1] == '.';
}

// Host names are short; lower-casing goes to the stack unless a caller sends something
// unusually long, so that a miss costs no allocation.
constexpr std::size_t kHostBuffer = 512;

// Expects h in lower case without trailing dots, because keys are compared byte for byte. Brackets
// and a port are removed here: "[::1]:80" becomes "::1" and "a.example:80" becomes "a.example",
// while an unbracketed text with two or more colons is left whole as an IPv6 literal.
std::optional<std::string> match_name_normalised(const RuleSet& rules, std::string_view h) {
    if (!h.empty() && h.front() == '[') {
        std::size_t rb = h.find(']');
        if (rb != std::string_view::npos) {
            h = h.substr(1, rb - 1);
        }
    } else {
        std::size_t colon = h.find(':');
        if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos &&
            ascii::all_digits(h.substr(colon + 1))) {
            h = h.substr(0, colon);
        }
    }
    // Exact rules are searched first, so the text of an exact rule is reported even when a
    // matching wildcard stands earlier in the list.
    for (const auto& r : rules.exact) {
        if (r.key == h) {
            return r.text;
        }
    }
    for (const auto& r : rules.wildcard) {
        if (wildcard_matches(r.key, h)) {
            return r.text;
        }
    }
    return std::nullopt;
}

}  // namespace

// Unwraps a link, tries the text as a network, and only then reduces it to a host name, which is
// sorted into wildcard or exact.
Result<CompiledRule> compile_rule(std::string_view entry) {
    std::string_view t = text::trim(entry);

    // Markdown link: "[host](url)" keeps the bracketed text, and what stands before it.
    std::string unwrapped;
    std::size_t lb = t.find('[');
    std::size_t rb = t.find(']');
    // The parenthesis right after the bracket marks a link; "[::1]:443" has none and keeps its
    // brackets for the host steps below.
    if (lb != std::string_view::npos && rb != std::string_view::npos && lb < rb &&
        rb + 1 < t.size() && t[rb + 1] == '(') {
        unwrapped.append(t.substr(0, lb));
        unwrapped.append(t.substr(lb + 1, rb - lb - 1));
        // From here t views unwrapped, so that string must be declared outside this block and stay
        // unchanged while t is in use.
        t = unwrapped;
    }
    t = text::trim(t);
    if (t.empty()) {
        return fail("empty pattern");
    }

    if (auto network = parse_network(t)) {
        CompiledRule rule;
        rule.text = std::string(t);
        rule.kind = RuleKind::Network;
        rule.network = *network;
        return rule;
    }

    std::string_view d = t;
    if (std::size_t scheme = d.find("://"); scheme != std::string_view::npos) {
        d = d.substr(scheme + 3);
    }
    if (std::size_t slash = d.find('/'); slash != std::string_view::npos) {
        d = d.substr(0, slash);
    }
    if (!d.empty() && d.front() == '[') {
        std::size_t close = d.find(']');
        if (close != std::string_view::npos) {
            d = d.substr(1, close - 1);
        }
    } else {
        std::size_t colon = d.find(':');
        if (colon != std::string_view::npos && d.find(':', colon + 1) == std::string_view::npos &&
            ascii::all_digits(d.substr(colon + 1))) {
            d = d.substr(0, colon);
        }
    }
    std::string host = text::to_lower(strip_trailing_dots(text::trim(d)));
    if (host.empty()) {
        return fail("empty domain pattern");
    }

    CompiledRule rule;
    if (host.starts_with("*.")) {
        std::string_view suffix = host;
        // Repeated prefixes collapse, so "*.*.example.com" gets the key "example.com" while its
        // text keeps both.
        while (suffix.starts_with("*.")) {
            suffix.remove_prefix(2);
        }
        if (suffix.find('*') != std::string_view::npos) {
            return fail("invalid wildcard pattern");
        }
        rule.kind = RuleKind::Wildcard;
        // suffix views host, so the key must be copied before host is moved into the text.
        rule.key = std::string(suffix);
        rule.text = std::move(host);
        return rule;
    }
    if (host.find_first_of("*?") != std::string::npos) {
        return fail("unsupported wildcard pattern");
    }
    rule.kind = RuleKind::Exact;
    rule.key = host;
    rule.text = std::move(host);
    return rule;
}

Result<RuleSet> build_rule_set(const std::vector<std::string>& entries) {
    RuleSet set;
    for (const auto& entry : entries) {
        auto rule = compile_rule(entry);
        if (!rule) {
            return fail(std::move(rule).error());
        }
        switch (rule->kind) {
            case RuleKind::Exact:
                set.exact.push_back({std::move(rule->key), std::move(rule->text)});
                break;
            case RuleKind::Wildcard:
                set.wildcard.push_back({std::move(rule->key), std::move(rule->text)});
                break;
            case RuleKind::Network:
                set.networks.push_back({std::move(rule->text), rule->network});
                break;
        }
    }
    return set;
}

std::optional<std::string> find_name_match(const RuleSet& rules, std::string_view host) {
    // Spares lists without name rules the trimming and lower-casing.
    if (rules.exact.empty() && rules.wildcard.empty()) {
        return std::nullopt;
    }
    // Trailing dots go before lower-casing and before the port: "example.com.:443" keeps
    // its dot in front of the port and matches nothing.
    std::string_view h = strip_trailing_dots(text::trim(host));
    std::array<char, kHostBuffer> buf;
    std::size_t n = text::to_lower_into(h, buf);
    // A count above the buffer's size means the lowered name did not fit, and it is lowered again
    // into a string.
    if (n <= buf.size()) {
        return match_name_normalised(rules, std::string_view(buf.data(), n));
    }
    std::string lowered = text::to_lower(h);
    return match_name_normalised(rules, lowered);
}

// Gives an index rather than the text, so that judge_allow can keep one per address without
// copying strings. The index holds only while networks is unchanged.
std::optional<std::size_t> network_rule_containing(const RuleSet& rules, const IpAddress& a) {
    for (std::size_t i = 0; i < rules.networks.size(); ++i) {
        if (contains(rules.networks[i].network, a)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_network_match(const RuleSet& rules,
                                              std::span<const IpAddress> addresses) {
    // The order of the addresses outranks that of the rules: the first address inside any network
    // decides, even if a later address matches an earlier rule. judge_allow keeps to the same
    // order.
    for (const auto& a : addresses) {
        if (auto i = network_rule_containing(rules, a)) {
            return rules.networks[*i].text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_match(const RuleSet& rules, std::string_view host,
                                      std::span<const IpAddress> addresses) {
    if (auto m = find_name_match(rules, host)) {
        return m;
    }
    return find_network_match(rules, addresses);
}

Result<DestinationMatcher> DestinationMatcher::build(const std::vector<std::string>& deny,
                                                     const std::vector<std::string>& allow,
                                                     DefaultAction default_action) {
    auto deny_rules = build_rule_set(deny);
    if (!deny_rules) {
        return fail(std::move(deny_rules).error());
    }
    auto allow_rules = build_rule_set(allow);
    if (!allow_rules) {
        return fail(std::move(allow_rules).error());
    }
    DestinationMatcher m;
    m.deny_rules = std::move(deny_rules).value();
    m.allow_rules = std::move(allow_rules).value();
    m.default_deny = default_action == DefaultAction::Deny;
    // Every entry either compiled or failed the build, so a non-empty list means at least one
    // allow rule exists. unlisted then refuses unmatched destinations even when the default action
    // is to allow.
    m.allow_list_present = !allow.empty();
    return m;
}

}  // namespace sbx::core
