#include "platform/crypto.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "platform/console.hpp"

namespace sbx::platform {

namespace {

// Fetched once: looking the algorithm up by name on every call costs more than hashing a
// short text. A fetched method may be shared by threads.
const EVP_MD* sha256_method() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    const EVP_MD* md = sha256_method();
    if (md == nullptr ||
        EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 ||
        len != out.size()) {
        write_stderr("sandbox: SHA-256 is not available from libcrypto\n");
        std::abort();
    }
    return out;
}

}  // namespace sbx::platform
