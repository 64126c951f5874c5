// Digests and randomness of our P2P network, all from OpenSSL.
// Login proves the password by HMAC(password, nonce || user) over a fresh
// device nonce, so the password itself never crosses the wire; the device key
// sent to the rendezvous server is SHA-256 of UID and secret, never the secret.
// Every nonce, token and secret comes from RandomBytes: OpenSSL's DRBG, seeded
// by the kernel, never a seeded pseudo-random generator whose outputs give
// away its state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace iotc::wire {

using tagDigest = std::array<uint8_t, 32>;

tagDigest Sha256(const void* data, size_t size);
tagDigest HmacSha256(const void* key, size_t keySize, const void* data, size_t size);

// Comparison whose time does not depend on where the buffers differ.
bool BytesEqual(const void* a, const void* b, size_t size);
inline bool DigestEqual(const tagDigest& a, const tagDigest& b) { return BytesEqual(a.data(), b.data(), a.size()); }

// Fills out from the CSPRNG (OpenSSL, else getrandom). A process that cannot
// get random bytes ends here: going on would hand out guessable nonces.
void RandomBytes(void* out, size_t size);
template <size_t N>
std::array<uint8_t, N> RandomArray() {
    std::array<uint8_t, N> a;
    RandomBytes(a.data(), N);
    return a;
}
uint32_t RandomU32();

// Login proof: HMAC-SHA-256 keyed with the password over nonce then user name.
tagDigest LoginProof(const std::string& password, const uint8_t* nonce, size_t nonceSize, const std::string& user);
// Device key kept by the rendezvous server: SHA-256 over "quelix-device" NUL UID NUL secret.
tagDigest DeviceKey(const std::string& uid, const std::string& secret);

}  // namespace iotc::wire
