// Digests, signatures and randomness of our P2P network, all from OpenSSL.
// Login proves the password by HMAC(password, nonce || user) over a fresh
// device nonce, so the password itself never crosses the wire. A device proves
// its identity with an Ed25519 signature: to the rendezvous server over the
// server's fresh challenge, to a client over the client's fresh nonce.
// Every nonce, token and secret comes from RandomBytes: OpenSSL's DRBG, seeded
// by the kernel, never a seeded pseudo-random generator whose outputs give
// away its state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace iotc::wire {

using tagDigest = std::array<uint8_t, 32>;

tagDigest Sha256(const void* data, size_t size);
tagDigest HmacSha256(const void* key, size_t keySize, const void* data, size_t size);

// Comparison whose time does not depend on where the buffers differ.
bool BytesEqual(const void* a, const void* b, size_t size);
inline bool DigestEqual(const tagDigest& a, const tagDigest& b) {
    return BytesEqual(a.data(), b.data(), a.size());
}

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

// A TLS server's key pin: SHA-256 of its public key as SubjectPublicKeyInfo
// (DER), which stays the same when the certificate around it is renewed.
// KeyPin takes an EVP_PKEY; PemCertificatePin a PEM certificate's text
// (false when it holds none).
tagDigest KeyPin(const void* evpKey);
// A digest as 64 lower-case hex digits, and back (false when malformed).
std::string HexOf(const tagDigest& digest);
bool DigestOfHex(const std::string& hex, tagDigest& digest);
bool PemCertificatePin(const std::string& pem, tagDigest& pin);

// Login proof: HMAC-SHA-256 keyed with the password over the device's nonce,
// the session's TLS binding value, then the user name.
tagDigest LoginProof(const std::string& password, const uint8_t* nonce, size_t nonceSize,
                     const tagDigest& binding, const std::string& user);
// The device's answer to a login it took: HMAC-SHA-256 keyed with the
// password over a label of its own, the same nonce, binding and user. Only a
// device that knows the password makes it, and it fits this TLS/DTLS session
// only; the label keeps it from being the client's own proof sent back.
tagDigest LoginReplyProof(const std::string& password, const uint8_t* nonce, size_t nonceSize,
                          const tagDigest& binding, const std::string& user);

// Proof that a client holds a resumption ticket's secret, made for one
// TLS/DTLS session: HMAC-SHA-256 keyed with the secret over a label of its own
// and the session's binding value.
tagDigest AdmitProof(const tagDigest& secret, const tagDigest& binding);

// AES-256-GCM from OpenSSL's EVP: Seal encrypts plain (size bytes) into out
// (size bytes of cipher text, then the 16-byte tag) under key and a 12-byte
// iv, authenticating aad too; Open reverses it and is false when anything
// (cipher text, tag, iv, aad or key) differs from what was sealed.
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadIvSize = 12;
inline constexpr size_t kAeadTagSize = 16;
bool AeadSeal(const uint8_t* key, const uint8_t* iv, const std::string& aad, const uint8_t* plain,
              size_t size, uint8_t* out);
bool AeadOpen(const uint8_t* key, const uint8_t* iv, const std::string& aad, const uint8_t* sealed,
              size_t size, uint8_t* plain);

// ---- device identity: an Ed25519 key pair per camera ----
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
using tagPublicKey = std::array<uint8_t, kPublicKeySize>;
using tagSignature = std::array<uint8_t, kSignatureSize>;

// A device's private key. Made once (Generate) and kept by the device as PEM
// (PKCS#8); only its public half and signatures ever leave the device.
class CDeviceKey {
public:
    static std::unique_ptr<CDeviceKey> Generate();
    // Null for text that is not an Ed25519 private key.
    static std::unique_ptr<CDeviceKey> FromPem(const std::string& pem);
    ~CDeviceKey();
    CDeviceKey(const CDeviceKey&) = delete;
    CDeviceKey& operator=(const CDeviceKey&) = delete;

    std::string Pem() const;
    const tagPublicKey& Public() const { return m_public; }
    tagSignature Sign(const void* message, size_t size) const;
    // The OpenSSL key (EVP_PKEY), for the device's TLS certificate.
    void* Native() const { return m_pkey; }

private:
    explicit CDeviceKey(void* pkey);
    void* m_pkey;  // EVP_PKEY
    tagPublicKey m_public{};
};

// A certificate (X509*, the caller frees it) for key, self-signed with it and
// long-lived: whoever checks it compares its key with a pin, never its dates
// or names. Null when OpenSSL cannot make it.
void* SelfSignedCertificate(const CDeviceKey& key, const char* commonName);
// A socket BIO (BIO*) on fd that writes with MSG_NOSIGNAL: OpenSSL's own
// writes with send(), which raises SIGPIPE in the whole process when the peer
// has gone. The fd stays the caller's.
void* NoSignalSocketBio(int fd);

bool VerifySignature(const tagPublicKey& key, const void* message, size_t size,
                     const tagSignature& signature);
// What clients pin and compare: SHA-256 of the raw public key.
tagDigest Fingerprint(const tagPublicKey& key);

// The byte strings each signature covers. Every one starts with its own
// label, so a signature made for one purpose never passes for another.
// Registration: the server's fresh challenge, UID field and announced key and port.
std::string RegisterProofMessage(const uint8_t* challenge, size_t challengeSize, const std::string& uid,
                                 const tagPublicKey& key, uint16_t port);
// Relay join: the invitation token and the UID.
std::string RelayJoinMessage(const uint8_t* token, size_t tokenSize, const std::string& uid);
// Session handshake: the client's nonce, the device's login nonce and the UID asked for.
std::string SessionProofMessage(const uint8_t* clientNonce, size_t clientSize, const uint8_t* deviceNonce,
                                size_t deviceSize, const std::string& uid);

}  // namespace iotc::wire
