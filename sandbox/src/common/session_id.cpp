// Session identifiers made and checked: "sbx-{pid}-{unix milliseconds}".
#include "common/session_id.hpp"

#include <chrono>

namespace sbx {

std::string new_session_id(std::uint32_t pid) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A negative count would put a second hyphen before the number.
    if (ms < 0) {
        ms = 0;
    }
    return "sbx-" + std::to_string(pid) + "-" + std::to_string(ms);
}

}  // namespace sbx
