// SHA-256 and HMAC-SHA-256 for the login challenge and the device key.
// Login proves the password by HMAC(password, nonce || user) over a fresh
// device nonce, so the password itself never crosses the wire; the device key
// sent to the rendezvous server is SHA-256 of UID and secret, never the secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace iotc::wire {

using tagDigest = std::array<uint8_t, 32>;

class CSha256 {
public:
    CSha256();
    void Update(const void* data, size_t size);
    tagDigest Final();

private:
    void Block(const uint8_t* p);
    uint32_t m_h[8];
    uint8_t m_buf[64];
    size_t m_used = 0;
    uint64_t m_total = 0;
};

tagDigest Sha256(const void* data, size_t size);
tagDigest HmacSha256(const void* key, size_t keySize, const void* data, size_t size);

// Comparison whose time does not depend on where the digests differ.
bool DigestEqual(const tagDigest& a, const tagDigest& b);

// Login proof: HMAC-SHA-256 keyed with the password over nonce then user name.
tagDigest LoginProof(const std::string& password, const uint8_t* nonce, size_t nonceSize, const std::string& user);
// Device key kept by the rendezvous server: SHA-256 over "quelix-device" NUL UID NUL secret.
tagDigest DeviceKey(const std::string& uid, const std::string& secret);

}  // namespace iotc::wire
