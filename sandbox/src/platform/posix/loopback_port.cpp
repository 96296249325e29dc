// POSIX side of platform/loopback_port.hpp: loopback ports no other process can take.
#include "platform/loopback_port.hpp"

namespace sbx::platform {

Result<void> use_address_exclusively(std::uintptr_t /*socket*/) {
    return {};
}

namespace {
class PrivilegedPort final : public DeadPort {
  public:
    std::uint16_t port() const override { return 9; }
};
}  // namespace

Result<std::unique_ptr<DeadPort>> hold_dead_port() {
    return std::unique_ptr<DeadPort>(std::make_unique<PrivilegedPort>());
}

}  // namespace sbx::platform
