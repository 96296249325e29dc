// The child's environment ordered and written out as the OS takes it.
#include "core/env/environment_block.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"
#include "common/wtf8.hpp"

namespace sbx::core {

std::vector<std::string> block_entries(const ChildEnvironment& env) {
    struct Keyed {
        std::string upper;
        // Points into env, which must stay unchanged while these keys are in use.
        const std::string* name;
        const std::string* value;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(env.size());
    for (const auto& [name, value] : env) {
        keyed.push_back({text::to_upper(name), &name, &value});
    }
    // std::string compares as unsigned bytes, which is the order of UTF-8 code points.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.upper != b.upper) {
            return a.upper < b.upper;
        }
        // std::sort is not stable, so without this tie-break names that differ only in case would
        // come out in an unspecified order.
        return *a.name < *b.name;
    });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed) {
        out.push_back(*k.name + "=" + *k.value);
    }
    return out;
}

// A single variable A with the value 1 gives five units: "A=1", its NUL and the closing NUL.
std::u16string build_environment_block(const ChildEnvironment& env) {
    std::u16string block;
    for (const std::string& entry : block_entries(env)) {
        block += text::utf16_from_wtf8(entry);
        block += u'\0';
    }
    if (block.empty()) {
        // An empty block still needs its two terminating NULs.
        block += u'\0';
    }
    block += u'\0';
    return block;
}

}  // namespace sbx::core
