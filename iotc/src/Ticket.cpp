// Resumption tickets; see Ticket.h.
#include "iotc/src/Ticket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "iotc/src/Trace.h"
#include "iotc/wire/Crypto.h"

namespace iotc {

namespace {

// Ticket layout: version, iv, then sealed (expiry u64, secret) and the tag.
constexpr uint8_t kTicketVersion = 1;
// The sealed plaintext is the expiry as 8 bytes, followed by the secret.
constexpr size_t kSealedPlain = 8 + wire::kDigestSize;
// The version byte, IV, sealed text and tag must fill the ticket exactly; if any size changes, the
// build fails instead of writing past the ticket.
static_assert(1 + wire::kAeadIvSize + kSealedPlain + wire::kAeadTagSize == wire::kTicketSize);

// Lower case, high nibble first: the byte 0xa5 gives "a5", and n bytes give 2n digits.
std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Takes exactly 2n digits of either case. Any other length or character returns false, possibly
// after the first bytes of p were already written.
bool OfHex(const std::string& hex, uint8_t* p, size_t n) {
    if (hex.size() != 2 * n) return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        p[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

}  // namespace

// The NUL separators keep fields apart: user "ab" with password "c" and user "a" with password
// "bc" give different digests. The NUL after uid likewise separates it from the digest bytes.
std::string CTicketSealer::Aad(const std::string& uid, const std::string& user,
                               const std::string& password) const {
    // The account enters as a keyed digest: what a ticket is bound to, never
    // anything that would help a guess at the password.
    std::string account("account");
    account += '\0';
    account += user;
    account += '\0';
    account += password;
    const wire::tagDigest digest =
        wire::HmacSha256(m_key.data(), m_key.size(), account.data(), account.size());
    std::string aad("quelix-ticket");
    aad += '\0';
    aad += char(kTicketVersion);
    aad += uid;
    aad += '\0';
    aad.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return aad;
}

// The one key seals every ticket, so each ticket draws a fresh random IV. The sealed text and tag
// follow the version byte and the IV.
wire::tagTicket CTicketSealer::Seal(const std::string& uid, const std::string& user,
                                    const std::string& password, const wire::tagDigest& secret,
                                    uint64_t expiresAt) const {
    wire::tagTicket ticket{};
    ticket[0] = kTicketVersion;
    wire::RandomBytes(ticket.data() + 1, wire::kAeadIvSize);
    uint8_t plain[kSealedPlain];
    wire::PutU64(plain, expiresAt);
    std::copy(secret.begin(), secret.end(), plain + 8);
    if (!wire::AeadSeal(m_key.data(), ticket.data() + 1, Aad(uid, user, password), plain, sizeof(plain),
                        ticket.data() + 1 + wire::kAeadIvSize))
        ticket.fill(0);  // opens nowhere
    return ticket;
}

// Any change to the ticket, the key, uid, user or password makes AeadOpen fail. On every false
// return, secret is left untouched.
bool CTicketSealer::Open(const wire::tagTicket& ticket, const std::string& uid, const std::string& user,
                         const std::string& password, uint64_t now, wire::tagDigest& secret) const {
    if (ticket[0] != kTicketVersion) return false;
    uint8_t plain[kSealedPlain];
    if (!wire::AeadOpen(m_key.data(), ticket.data() + 1, Aad(uid, user, password),
                        ticket.data() + 1 + wire::kAeadIvSize, sizeof(plain), plain))
        return false;
    // Expiry is strict: with expiresAt 1000, a now of 1000 already fails.
    if (wire::GetU64(plain) <= now) return false;
    std::copy(plain + 8, plain + 8 + secret.size(), secret.begin());
    return true;
}

std::string TicketKeyHex(const tagTicketKey& key) {
    return Hex(key.data(), key.size());
}

bool TicketKeyOfHex(const std::string& hex, tagTicketKey& key) {
    return OfHex(hex, key.data(), key.size());
}

// Clears the tickets first, and an empty path means memory only. A line needs three fields: a uid
// shorter than kUidSize, and a ticket and a secret each in hex of exact size. A later line for the
// same uid overwrites an earlier one.
void CTicketStore::SetFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_path = path;
    m_tickets.clear();
    if (path.empty()) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string uid, ticket, secret;
        wire::tagTicketGrant grant;
        // The same size rule as Put, so whatever Put keeps reads back.
        if (fields >> uid >> ticket >> secret && uid.size() < wire::kUidSize &&
            OfHex(ticket, grant.ticket.data(), grant.ticket.size()) &&
            OfHex(secret, grant.secret.data(), grant.secret.size()))
            m_tickets[uid] = grant;
    }
}

bool CTicketStore::Find(const std::string& uid, wire::tagTicketGrant& grant) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_tickets.find(uid);
    if (it == m_tickets.end()) return false;
    grant = it->second;
    return true;
}

// Replaces any grant for uid, keeping one per UID, and rewrites the whole file under the lock.
void CTicketStore::Put(const std::string& uid, const wire::tagTicketGrant& grant) {
    // A UID that could not be read back as one field is not kept.
    if (uid.empty() || uid.size() >= wire::kUidSize || uid.find_first_of(" \t\r\n") != std::string::npos)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_tickets[uid] = grant;
    Save();
}

// Caller holds m_lock. The whole text is built first, then written to path.new and renamed over
// path.
void CTicketStore::Save() const {
    if (m_path.empty()) return;
    std::string text;
    for (const auto& [uid, grant] : m_tickets)
        text += uid + ' ' + Hex(grant.ticket.data(), grant.ticket.size()) + ' ' +
                Hex(grant.secret.data(), grant.secret.size()) + '\n';
    // Made 0600 from the start: the secrets are never readable by others, not even for a moment.
    const std::string temp = m_path + ".new";
    // O_NOFOLLOW refuses a symlink at path.new. The open mode applies only on creation, so fchmod
    // also tightens a leftover file that has an older mode.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    // Loops over short writes; a write that returns zero or an error stops with ok false.
    for (size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        if (ok) at += size_t(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    // On any failure the temporary file is removed and the old file at path stays as it was.
    if (!ok || std::rename(temp.c_str(), m_path.c_str()) != 0) {
        IOTC_ERR("cannot write the tickets to %s", m_path.c_str());
        ::unlink(temp.c_str());
    }
}

}  // namespace iotc
