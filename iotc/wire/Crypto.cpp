// Digests and randomness from OpenSSL; see Crypto.h.
#include "iotc/wire/Crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace iotc::wire {

// One-shot SHA-256 through EVP_Digest. Any failure, or a length other than the 32 bytes of
// tagDigest, aborts the process, so callers never get an error value to check.
tagDigest Sha256(const void* data, size_t size) {
    tagDigest d{};
    unsigned int len = 0;
    if (EVP_Digest(data, size, d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) std::abort();
    return d;
}

// One-shot HMAC-SHA-256 through OpenSSL's HMAC(). It aborts on failure or on a wrong length, like
// Sha256.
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

// i2d_PUBKEY allocates der and fills it with the key as DER SubjectPublicKeyInfo, which is then
// hashed. For a null key or a failed encoding, pin is returned as its value-initialized default.
tagDigest KeyPin(const void* evpKey) {
    unsigned char* der = nullptr;
    const int n = evpKey ? i2d_PUBKEY(static_cast<EVP_PKEY*>(const_cast<void*>(evpKey)), &der) : -1;
    tagDigest pin{};
    if (n > 0) pin = Sha256(der, size_t(n));
    OPENSSL_free(der);
    // Clearing the thread's OpenSSL error queue keeps a failure here from being reported by a
    // later, unrelated OpenSSL call.
    ERR_clear_error();
    return pin;
}

// Each byte becomes two characters, high nibble first: byte 0x3a becomes "3a", so 32 bytes give 64
// characters.
std::string HexOf(const tagDigest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

// Exactly 64 characters are taken, in upper or lower case. Bytes are written as they are decoded,
// so on a bad character digest may already be partly overwritten when false is returned.
bool DigestOfHex(const std::string& hex, tagDigest& digest) {
    if (hex.size() != digest.size() * 2) return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < digest.size(); ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "3A", hi is 3 and lo is 10, giving byte 0x3a.
        digest[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Builds an X.509 v3 certificate (version field 2) with serial 1, subject CN set to commonName,
// and issuer equal to subject. It is signed with the same key and a null digest, as Ed25519 signs
// the message itself. Only X509_set_pubkey and X509_sign decide success; the other setters'
// results are not checked.
void* SelfSignedCertificate(const CDeviceKey& key, const char* commonName) {
    auto* pkey = static_cast<EVP_PKEY*>(key.Native());
    X509* cert = X509_new();
    bool ok = cert != nullptr;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one day back until 20 years of 365 days ahead: 630,720,000 seconds, with leap
        // days ignored.
        X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_set_pubkey(cert, pkey) == 1 && X509_sign(cert, pkey, nullptr) > 0;
    }
    ERR_clear_error();
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

namespace {
// Replaces the socket BIO's write callback. It takes the fd stored by BIO_set_fd and sends with
// MSG_NOSIGNAL. Retry flags are cleared first so a flag from an earlier call does not carry over.
// EAGAIN, EWOULDBLOCK and EINTR set retry-write, so OpenSSL reports want-write; any other error
// returns -1 as a hard failure.
int SendNoSignal(BIO* bio, const char* data, int size) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return int(n);
}

// Built once, through a function-local static, by copying every callback of the stock socket
// method except write. Copying ctrl keeps BIO_set_fd and BIO_get_fd working. If BIO_meth_new
// fails, null is cached and every later call also gets null.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "quelix socket");
        if (m) {
            BIO_meth_set_write(m, SendNoSignal);
            BIO_meth_set_read(m, BIO_meth_get_read(base));
            BIO_meth_set_puts(m, BIO_meth_get_puts(base));
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
            BIO_meth_set_create(m, BIO_meth_get_create(base));
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        }
        return m;
    }();
    return method;
}
}  // namespace

// Returns null when the BIO method could not be made or BIO_new fails.
void* NoSignalSocketBio(int fd) {
    BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
    if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

// Reads the first certificate in the text. pin is written only when a certificate with a public
// key was found; otherwise it keeps its old value and false is returned.
bool PemCertificatePin(const std::string& pem, tagDigest& pin) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert && X509_get0_pubkey(cert);
    if (ok) pin = KeyPin(X509_get0_pubkey(cert));
    X509_free(cert);
    BIO_free(bio);
    ERR_clear_error();
    return ok;
}

bool BytesEqual(const void* a, const void* b, size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}

// RAND_bytes is tried first. If it fails, the whole buffer is refilled from getrandom, looping
// because getrandom may return fewer bytes than asked. EINTR is retried, and any other failure or
// zero return ends the process.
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

// Four random bytes assembled little-endian, so the same bytes give the same value on any host.
uint32_t RandomU32() {
    uint8_t b[4];
    RandomBytes(b, sizeof(b));
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// The message is nonce, then the 32-byte binding, then the user name's bytes, with no separators
// or lengths. With a 16-byte nonce and user "admin" that is 16+32+5 = 53 bytes.
tagDigest LoginProof(const std::string& password, const uint8_t* nonce, size_t nonceSize,
                     const tagDigest& binding, const std::string& user) {
    std::vector<uint8_t> msg(nonce, nonce + nonceSize);
    msg.insert(msg.end(), binding.begin(), binding.end());
    msg.insert(msg.end(), user.begin(), user.end());
    return HmacSha256(password.data(), password.size(), msg.data(), msg.size());
}

// Differs from LoginProof only by the leading label bytes, so the two HMACs over the same nonce,
// binding and user differ.
tagDigest LoginReplyProof(const std::string& password, const uint8_t* nonce, size_t nonceSize,
                          const tagDigest& binding, const std::string& user) {
    static const char kLabel[] = "quelix-login-reply";  // with its NUL
    std::vector<uint8_t> msg(kLabel, kLabel + sizeof(kLabel));
    msg.insert(msg.end(), nonce, nonce + nonceSize);
    msg.insert(msg.end(), binding.begin(), binding.end());
    msg.insert(msg.end(), user.begin(), user.end());
    return HmacSha256(password.data(), password.size(), msg.data(), msg.size());
}

// The message is the 13-byte label with its NUL followed by the 32-byte binding, 45 bytes in all,
// keyed with the 32-byte secret.
tagDigest AdmitProof(const tagDigest& secret, const tagDigest& binding) {
    static const char kLabel[] = "quelix-admit";  // with its NUL
    std::vector<uint8_t> msg(kLabel, kLabel + sizeof(kLabel));
    msg.insert(msg.end(), binding.begin(), binding.end());
    return HmacSha256(secret.data(), secret.size(), msg.data(), msg.size());
}

namespace {
// Deleter for unique_ptr, so the context is freed on every exit from the && chains below.
struct tagCipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, tagCipherFree>;
}  // namespace

// out must hold size + 16 bytes. The AAD is fed with a null output buffer, and the tag is written
// at out+size, after the cipher text. GCM's final step emits no bytes there. The 12-byte iv is
// GCM's default length, so none is set. On false, out may already hold partial output.
bool AeadSeal(const uint8_t* key, const uint8_t* iv, const std::string& aad, const uint8_t* plain,
              size_t size, uint8_t* out) {
    CCipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    return ctx && size <= size_t(INT32_MAX) &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
           EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                             int(aad.size())) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &len, plain, int(size)) == 1 && size_t(len) == size &&
           EVP_EncryptFinal_ex(ctx.get(), out + size, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kAeadTagSize), out + size) == 1;
}

// sealed holds size bytes of cipher text followed by the 16-byte tag. The tag must be set before
// EVP_DecryptFinal_ex, which is where it is checked. When false is returned, plain already holds
// unauthenticated decrypted bytes and must be ignored.
bool AeadOpen(const uint8_t* key, const uint8_t* iv, const std::string& aad, const uint8_t* sealed,
              size_t size, uint8_t* plain) {
    CCipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, sealed + size, sizeof(tag));
    return ctx && size <= size_t(INT32_MAX) &&
           EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                             int(aad.size())) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain, &len, sealed, int(size)) == 1 && size_t(len) == size &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kAeadTagSize), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain + size, &len) == 1;
}

namespace {
struct tagBioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct tagPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct tagMdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Includes the terminating NUL, so "x" gives the 2 bytes 'x', 0. The NUL separates a label or UID
// from the bytes that follow it.
std::string Labelled(const char* label) {
    return std::string(label, std::strlen(label) + 1);
}
}  // namespace

// Takes ownership of pkey and caches its raw public key. It aborts when the key's raw public form
// is not 32 bytes, as for any non-Ed25519 key.
CDeviceKey::CDeviceKey(void* pkey) : m_pkey(pkey) {
    size_t len = m_public.size();
    if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_pkey), m_public.data(), &len) != 1 ||
        len != m_public.size())
        std::abort();
}

CDeviceKey::~CDeviceKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_pkey));
}

// A generation failure ends the process instead of returning null.
std::unique_ptr<CDeviceKey> CDeviceKey::Generate() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!pkey) std::abort();
    return std::unique_ptr<CDeviceKey>(new CDeviceKey(pkey));
}

// Empty text or text over 16384 bytes is rejected before parsing. No passphrase callback is given,
// and any key type other than Ed25519 gives null. release() hands the key to the CDeviceKey, which
// frees it.
std::unique_ptr<CDeviceKey> CDeviceKey::FromPem(const std::string& pem) {
    if (pem.empty() || pem.size() > 16384) return nullptr;
    std::unique_ptr<BIO, tagBioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    std::unique_ptr<EVP_PKEY, tagPkeyFree> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return nullptr;
    return std::unique_ptr<CDeviceKey>(new CDeviceKey(pkey.release()));
}

// Writes unencrypted PKCS#8 PEM (no cipher) into a memory BIO.
std::string CDeviceKey::Pem() const {
    std::unique_ptr<BIO, tagBioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(m_pkey), nullptr, nullptr, 0,
                                         nullptr, nullptr) != 1)
        std::abort();
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The copy is needed because data points into memory owned by bio, which is freed on return.
    std::string pem(data, size_t(len));
    return pem;
}

// One-shot Ed25519 signing, with a null digest as Ed25519 requires. Failure, or a signature that
// is not 64 bytes, aborts.
tagSignature CDeviceKey::Sign(const void* message, size_t size) const {
    tagSignature sig{};
    size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, tagMdFree> ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_pkey)) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, static_cast<const unsigned char*>(message), size) != 1 ||
        len != sig.size())
        std::abort();
    return sig;
}

// Builds a key from the raw 32 bytes on every call. Any failure, whether a bad key, a missing
// context or a mismatch, gives false, and the error queue is cleared.
bool VerifySignature(const tagPublicKey& key, const void* message, size_t size,
                     const tagSignature& signature) {
    std::unique_ptr<EVP_PKEY, tagPkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, tagMdFree> ctx(EVP_MD_CTX_new());
    const bool ok = pkey && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                     static_cast<const unsigned char*>(message), size) == 1;
    ERR_clear_error();
    return ok;
}

tagDigest Fingerprint(const tagPublicKey& key) {
    return Sha256(key.data(), key.size());
}

// The layout is label+NUL, challenge, uid+NUL, the 32 key bytes, then the port little-endian. Port
// 8080 (0x1F90) is appended as 0x90, 0x1F.
std::string RegisterProofMessage(const uint8_t* challenge, size_t challengeSize, const std::string& uid,
                                 const tagPublicKey& key, uint16_t port) {
    std::string m = Labelled("quelix-register");
    m.append(reinterpret_cast<const char*>(challenge), challengeSize);
    // Going through c_str() and strlen ends the UID at its first embedded NUL.
    m += Labelled(uid.c_str());
    m.append(reinterpret_cast<const char*>(key.data()), key.size());
    m.push_back(char(port & 0xff));
    m.push_back(char(port >> 8));
    return m;
}

// The layout is label+NUL, token bytes, then uid+NUL.
std::string RelayJoinMessage(const uint8_t* token, size_t tokenSize, const std::string& uid) {
    std::string m = Labelled("quelix-relay-join");
    m.append(reinterpret_cast<const char*>(token), tokenSize);
    m += Labelled(uid.c_str());
    return m;
}

// The layout is label+NUL, both nonces back to back with no separator, then uid+NUL.
std::string SessionProofMessage(const uint8_t* clientNonce, size_t clientSize, const uint8_t* deviceNonce,
                                size_t deviceSize, const std::string& uid) {
    std::string m = Labelled("quelix-session");
    m.append(reinterpret_cast<const char*>(clientNonce), clientSize);
    m.append(reinterpret_cast<const char*>(deviceNonce), deviceSize);
    m += Labelled(uid.c_str());
    return m;
}

}  // namespace iotc::wire
