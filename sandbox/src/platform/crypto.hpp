// Cryptographic digests: CNG on Windows, Nettle elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sbx::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the bytes. Where the system library (CNG) fails to hash, the
// program cannot go on honestly, so it ends the process with a message.
Sha256Digest sha256(std::string_view bytes);

}  // namespace sbx::platform
