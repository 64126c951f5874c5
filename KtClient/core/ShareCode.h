// Share codes: a camera passed between users as Base64 of
// "p2p://user:password@UID/name", carried as a p2p link ("p2p://" + code) or as a
// share page link ("https://<share host>/app/share?o=quelix&p=" + code).
#pragma once

#include <string>

namespace KtClient {

std::string Base64Encode(const std::string& data);
// Characters outside the alphabet are skipped; decoding stops at the first "=".
std::string Base64Decode(const std::string& text);

std::string MakeShareCode(const std::string& user, const std::string& password, const std::string& uid,
                          const std::string& name);
std::string MakeP2pLink(const std::string& code);
std::string MakeSharePageLink(const std::string& host, const std::string& code);

// Fills user[64], password[64], uid[64] and name[128] (zeroed first, each cut to
// fit) from a p2p link, a share page link or a bare share code; returns how many
// fields were filled, 0 when the text holds no share code. Any input length is safe.
int ParseShareCode(const char* text, char* user, char* password, char* uid, char* name);

// A link as the shell or a browser hands it over: one trailing "/" removed.
std::string TrimLink(std::string link);

}  // namespace KtClient
