// The unified policy file: any text either fails cleanly or yields a network policy whose
// compact text parses again and writes itself back unchanged.
#include <cstdlib>
#include <string_view>

#include "main/policy_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sbx::decision_log_path(text);
    auto file = sbx::parse_policy_file(text);
    if (!file.ok()) {
        return 0;
    }
    if (auto compact = sbx::network_policy_json(*file)) {
        auto again = sbx::json::Document::parse(*compact);
        if (!again.ok() || sbx::json::write_compact(again->root()) != *compact) {
            std::abort();
        }
    }
    return 0;
}
