// Digests and randomness from OpenSSL; see Crypto.h.
#include "iotc/wire/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace iotc::wire {

tagDigest Sha256(const void* data, size_t size) {
    tagDigest d{};
    unsigned int len = 0;
    if (EVP_Digest(data, size, d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) std::abort();
    return d;
}

tagDigest HmacSha256(const void* key, size_t keySize, const void* data, size_t size) {
    tagDigest d{};
    unsigned int len = 0;
    static const uint8_t kNoKey = 0;  // HMAC takes an empty key, but not a null pointer
    if (!HMAC(EVP_sha256(), keySize ? key : &kNoKey, int(keySize), static_cast<const uint8_t*>(data), size,
              d.data(), &len) ||
        len != d.size())
        std::abort();
    return d;
}

bool BytesEqual(const void* a, const void* b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

void RandomBytes(void* out, size_t size) {
    if (size == 0) return;
    if (RAND_bytes(static_cast<unsigned char*>(out), int(size)) == 1) return;
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::fputs("iotc: no random bytes from OpenSSL or the kernel\n", stderr);
            std::abort();
        }
        p += got;
        size -= size_t(got);
    }
}

uint32_t RandomU32() {
    uint8_t b[4];
    RandomBytes(b, sizeof(b));
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

tagDigest LoginProof(const std::string& password, const uint8_t* nonce, size_t nonceSize, const std::string& user) {
    std::vector<uint8_t> msg(nonce, nonce + nonceSize);
    msg.insert(msg.end(), user.begin(), user.end());
    return HmacSha256(password.data(), password.size(), msg.data(), msg.size());
}

tagDigest DeviceKey(const std::string& uid, const std::string& secret) {
    std::string msg = "quelix-device";
    msg.push_back('\0');
    msg += uid;
    msg.push_back('\0');
    msg += secret;
    return Sha256(msg.data(), msg.size());
}

}  // namespace iotc::wire
