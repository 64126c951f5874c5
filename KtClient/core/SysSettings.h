// Start-up settings from sys.xml ("/root/" children). Besides the preset limit,
// the default login and the share item, the file carries the network settings of
// this client: rendezvous servers, the LAN broadcast address and local
// addresses, the update server and the share page host.
#pragma once

#include <string>
#include <vector>

struct SysSettings {
    bool loaded = false;
    int presetMax = 255;  // upper bound of the preset editor
    bool shareVisible = true;
    std::string defUser;  // empty: keep the built-in
    std::string defPass;
    bool hasDefUser = false;
    bool hasDefPass = false;
    std::vector<std::string> p2pServers;  // "host:port"
    std::string lanBroadcast = "255.255.255.255";
    int lanPort = 0;                      // 0: the SDK's default
    std::vector<std::string> localAddrs;  // empty: every local address
    // <lan_first_use>1</lan_first_use>: a camera found on the LAN alone (no
    // key kept for it, no rendezvous server that knows its UID) is trusted at
    // the first login; only for a LAN whose members are trusted. Off: such a
    // camera is not logged in to until its key is known.
    bool lanFirstUse = false;
    int searchPort = 0;         // 0: the LAN search's default
    std::string updateBaseUrl;  // empty: no update check
    std::string shareHost;
    bool lowDelay = false;  // <live_mode>low_delay</live_mode>: live panes favour delay over smoothness
    // Talk-back: <microphone> names the capture device (empty: the system's
    // default); <talk_mode>hold</talk_mode> talks while the button is held
    // (else a click starts and a click stops).
    std::string microphone;
    bool talkWhileHeld = false;
};

// Reads the file; a missing file, a missing "/root/" or a missing element leaves
// the defaults above.
SysSettings LoadSysSettings(const std::string& path);
