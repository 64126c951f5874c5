// Registration of the client as the user's handler of "p2p://" links: a desktop
// entry in $XDG_DATA_HOME/applications and the default in
// $XDG_CONFIG_HOME/mimeapps.list. Unregistering removes exactly what
// registering added and leaves the rest of mimeapps.list alone.
#pragma once

#include <string>

namespace KtClient {

inline constexpr const char* kP2pDesktopFile = "quelix-p2p.desktop";
inline constexpr const char* kP2pMimeType = "x-scheme-handler/p2p";

// exePath: the program the shell starts with the link as its first argument.
bool RegisterUrlProtocol(const std::string& exePath);
bool UnregisterUrlProtocol();

std::string DesktopEntryPath();
std::string MimeAppsPath();

}  // namespace KtClient
