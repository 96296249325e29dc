#include "launcher/apply_sandbox.hpp"

#include <gtest/gtest.h>

namespace sbx::launcher {
namespace {

// Proxy mode refuses to run without ports before anything reaches the disk: no shims, no
// log line (the e2e tests check the profile; here the error and its place in the order).
TEST(ApplySandbox, ProxyModeWithoutPortsFailsFirst) {
    for (bool preflight : {false, true}) {
        Result<std::int32_t> r = apply_sandbox(".", {"never-started"}, preflight,
                                               core::NetworkMode::Proxy, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Proxy ports missing for network policy");
    }
}

}  // namespace
}  // namespace sbx::launcher
