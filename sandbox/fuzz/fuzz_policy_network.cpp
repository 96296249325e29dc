// The network policy document: every policy that validation accepts must build the
// destination matcher the proxy starts with.
#include <cstdlib>
#include <string_view>

#include "core/policy/network_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto policy = sbx::core::parse_network_policy(text);
    if (policy.ok() &&
        !sbx::core::DestinationMatcher::build(policy->deny, policy->allow, policy->default_action)
             .ok()) {
        std::abort();
    }
    return 0;
}
