// Resumption tickets: how a camera recognises a client that logged in before,
// so that it can admit that client ahead of strangers.
//
// After a login it took, a device seals (AES-256-GCM under a key it keeps
// beside its identity key) the ticket's expiry and a fresh secret, with the
// UID and a digest of the account (user and password) as associated data, and
// hands the ticket and the secret to the client over the encrypted session.
// The ticket is opaque to the client. In a later session the client shows it
// before its connect request with AdmitProof(secret, binding): only the
// device that made it opens it, only for the same UID and account (a password
// change voids every ticket), only until it expires, and the proof ties the
// showing to this one TLS/DTLS session. A ticket is admission only: the
// password login still follows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "iotc/wire/Wire.h"

namespace iotc {

using tagTicketKey = std::array<uint8_t, wire::kAeadKeySize>;

class CTicketSealer {
public:
    explicit CTicketSealer(const tagTicketKey& key) : m_key(key) {}
    // A ticket for uid and this account, valid until expiresAt (seconds since 1970).
    wire::tagTicket Seal(const std::string& uid, const std::string& user, const std::string& password,
                         const wire::tagDigest& secret, uint64_t expiresAt) const;
    // True with the ticket's secret when this key sealed it for uid and this
    // account and it has not expired at now (seconds since 1970).
    bool Open(const wire::tagTicket& ticket, const std::string& uid, const std::string& user,
              const std::string& password, uint64_t now, wire::tagDigest& secret) const;

private:
    std::string Aad(const std::string& uid, const std::string& user, const std::string& password) const;
    tagTicketKey m_key;
};

// A ticket key as 64 hex digits and back (false when malformed).
std::string TicketKeyHex(const tagTicketKey& key);
bool TicketKeyOfHex(const std::string& hex, tagTicketKey& key);

// The client's tickets, one per UID (the latest a camera gave), kept in a
// file when the program names one: one "UID TICKET SECRET" line each (hex),
// written whole with mode 0600 and renamed into place. Lines that do not read
// are skipped.
class CTicketStore {
public:
    void SetFile(const std::string& path);
    bool Find(const std::string& uid, wire::tagTicketGrant& grant) const;
    void Put(const std::string& uid, const wire::tagTicketGrant& grant);

private:
    void Save() const;
    mutable std::mutex m_lock;  // guards all
    std::string m_path;
    std::map<std::string, wire::tagTicketGrant> m_tickets;
};

}  // namespace iotc
