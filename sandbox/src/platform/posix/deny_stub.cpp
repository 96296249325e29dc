// POSIX side of platform/deny_stub.hpp: the deny stub program.
#include "platform/deny_stub.hpp"

namespace sbx::platform {

std::string_view deny_stub_program() {
    return {};
}

}  // namespace sbx::platform
