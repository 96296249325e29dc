// One rule text, a host and address texts, one per line: compiling and matching never fail
// or read out of bounds, a network rule's text compiles to a network again, every address
// reads back from the text the decision log writes for it, and the one-pass judgement of the
// rule as a deny and as an allow list decides as decide does and opens only connect forms of
// the given addresses, and none when it denies.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/matcher/decision.hpp"
#include "core/matcher/matcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t nl; lines.size() < 8 && (nl = in.find('\n')) != in.npos;
         in.remove_prefix(nl + 1)) {
        lines.push_back(in.substr(0, nl));
    }
    lines.push_back(in);
    std::vector<sbx::core::IpAddress> addresses;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (auto a = sbx::core::parse_ip_literal(lines[i])) {
            if (sbx::core::parse_ip_literal(sbx::core::to_string(*a)) != a) {
                std::abort();
            }
            addresses.push_back(*a);
        }
    }
    auto set = sbx::core::build_rule_set({std::string(lines[0])});
    if (!set.ok()) {
        return 0;
    }
    const std::string_view host = lines.size() > 1 ? lines[1] : lines[0];
    (void)sbx::core::find_match(*set, host, addresses);
    const std::vector<std::string> rule{std::string(lines[0])};
    for (bool as_deny : {true, false}) {
        for (auto def : {sbx::core::DefaultAction::Allow, sbx::core::DefaultAction::Deny}) {
            auto m = as_deny ? sbx::core::DestinationMatcher::build(rule, {}, def)
                             : sbx::core::DestinationMatcher::build({}, rule, def);
            if (!m.ok()) {
                std::abort();
            }
            const sbx::core::Judgement j = sbx::core::judge(*m, host, addresses, "");
            const sbx::core::PolicyDecision d = sbx::core::decide(*m, host, j.addresses);
            if (d.allowed != j.decision.allowed || d.reason != j.decision.reason ||
                d.matched_rule != j.decision.matched_rule ||
                j.decision.allowed != (j.allowed_by != sbx::core::AllowedBy::Nothing) ||
                (!j.decision.allowed && !j.targets.empty())) {
                std::abort();
            }
            for (const auto& t : j.targets) {
                bool from_given = false;
                for (const auto& a : addresses) {
                    from_given = from_given || sbx::core::connect_form(a) == t;
                }
                if (!from_given) {
                    std::abort();
                }
            }
        }
    }
    for (const auto& n : set->networks) {
        auto again = sbx::core::compile_rule(n.text);
        if (!again.ok() || again->kind != sbx::core::RuleKind::Network) {
            std::abort();
        }
    }
    return 0;
}
