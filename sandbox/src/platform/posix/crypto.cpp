#include "platform/crypto.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "platform/console.hpp"

namespace sbx::platform {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        write_stderr("sandbox: SHA-256 is not available from libcrypto\n");
        std::abort();
    }
    return out;
}

}  // namespace sbx::platform
