// POSIX side of platform/crypto.hpp: SHA-256 digests.
#include "platform/crypto.hpp"

#include <nettle/sha2.h>

namespace sbx::platform {

// Nettle, linked statically: a digest is plain code over a stack context, with no library
// to load, no configuration to read and no provider to fetch, so neither the start of the
// program nor its first decision record pays for anything it does not hash.
Sha256Digest sha256(std::string_view bytes) {
    static_assert(SHA256_DIGEST_SIZE == std::tuple_size_v<Sha256Digest>);
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    Sha256Digest out{};
    sha256_digest(&ctx, out.size(), out.data());
    return out;
}

}  // namespace sbx::platform
