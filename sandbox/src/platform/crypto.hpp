// Cryptographic digests from the system's library (CNG on Windows, libcrypto elsewhere).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sbx::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the bytes. The system library failing to hash is not a state
// the program can go on from honestly, so it ends the process with a message.
Sha256Digest sha256(std::string_view bytes);

}  // namespace sbx::platform
