// Windows side of platform/crypto.hpp: SHA-256 digests.
#include "platform/crypto.hpp"

#include <cstdlib>

#include "orvane/win32/windows.hpp"
#include "platform/console.hpp"

#include <bcrypt.h>

namespace sbx::platform {
namespace {

// The provider is opened once and kept for the life of the process; CNG algorithm
// handles may be shared by threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    static BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            h = nullptr;
        }
        return h;
    }();
    return provider;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    BCRYPT_ALG_HANDLE alg = sha256_provider();
    // BCryptHash takes a ULONG length; feed larger inputs through a hash object.
    bool ok = false;
    if (alg != nullptr) {
        BCRYPT_HASH_HANDLE hash = nullptr;
        if (BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
            ok = true;
            std::string_view rest = bytes;
            while (ok && !rest.empty()) {
                ULONG chunk =
                    rest.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(rest.size());
                ok = BCRYPT_SUCCESS(BCryptHashData(
                    hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), chunk, 0));
                rest.remove_prefix(chunk);
            }
            ok = ok && BCRYPT_SUCCESS(
                           BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
            BCryptDestroyHash(hash);
        }
    }
    if (!ok) {
        write_stderr("sandbox: SHA-256 is not available from CNG\n");
        std::abort();
    }
    return out;
}

}  // namespace sbx::platform
