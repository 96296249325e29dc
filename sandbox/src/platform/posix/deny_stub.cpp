#include "platform/deny_stub.hpp"

namespace sbx::platform {

std::string_view deny_stub_program() {
    return {};
}

}  // namespace sbx::platform
