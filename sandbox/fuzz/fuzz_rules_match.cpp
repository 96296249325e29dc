// One rule text, a host and address texts, one per line: compiling and matching never fail
// or read out of bounds, a network rule's text compiles to a network again, and every
// address reads back from the text the decision log writes for it.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/matcher/matcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t nl; lines.size() < 8 && (nl = in.find('\n')) != in.npos;
         in.remove_prefix(nl + 1)) {
        lines.push_back(in.substr(0, nl));
    }
    lines.push_back(in);
    std::vector<sbx::net::IpAddress> addresses;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (auto a = sbx::net::parse_ip_literal(lines[i])) {
            if (sbx::net::parse_ip_literal(sbx::net::to_string(*a)) != a) {
                std::abort();
            }
            addresses.push_back(*a);
        }
    }
    auto set = sbx::net::build_rule_set({std::string(lines[0])});
    if (!set.ok()) {
        return 0;
    }
    (void)sbx::net::find_match(*set, lines.size() > 1 ? lines[1] : lines[0], addresses);
    for (const auto& n : set->networks) {
        auto again = sbx::net::compile_rule(n.text);
        if (!again.ok() || again->kind != sbx::net::RuleKind::Network) {
            std::abort();
        }
    }
    return 0;
}
