// The state folder of one camera: settings.json (identity, account, every
// setting a client can change, PTZ presets), device.key (the camera's private
// key, 0600), recordings/ and uploads/.
// Files are replaced atomically (temp file in the same folder, fsync, rename)
// so a camera killed at any moment leaves either the old or the new file.
// Every path the camera touches is built here from a validated plain name,
// so nothing reaches outside the folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "iotc/ioctrl/IOCtrl.h"

namespace ktcam {

struct tagPtzView {
    double x = 0.5, y = 0.5;  // centre of the crop window, fractions of the scene
    double zoom = 2.0;        // scene width / window width: 1 = whole scene, up to 8
};

struct tagCamSettings {
    // Identity, sent in the login reply; chosen so every client feature shows.
    std::string model = "KT-C720";
    std::string version = "20240315120000";
    std::string vendor = "HNRW";
    uint8_t deviceKind = 1;
    uint32_t odm = 0;
    uint8_t lang = 0;
    uint8_t ptzFlag = 1;
    uint8_t musicFlag = 1;
    uint8_t streamFlag69 = 0;
    // Account.
    std::string user;
    std::string password;
    // Network the camera joined and the ones it sees.
    ioctrl::SWifiSet wifi;
    std::vector<ioctrl::SWifiAp> visibleAps;
    ioctrl::SAlarm alarm;
    ioctrl::SRecordSchedule record;
    ioctrl::SSound sound{1, 1};
    int32_t timeZoneMinutes = 480;
    int64_t clockOffsetSeconds = 0;  // camera clock minus system clock, from the last time set
    uint32_t cardCapacityMB = 30436;
    uint32_t cardState = 1;  // memory-card state outside a format (1 normal)
    std::map<int, tagPtzView> presets;

    ioctrl::tagDevInfo DevInfo(const std::string& uid) const;
};

class CCamState {
public:
    explicit CCamState(std::string dir);
    // Creates the folders and reads settings.json; a missing or broken file
    // gives the defaults (with user and password from the command line) and
    // is written anew. False when the folder cannot be made.
    bool Open(const std::string& user, const std::string& password, std::string& error);
    const std::string& Dir() const { return m_dir; }
    std::string RecordingsDir() const { return m_dir + "/recordings"; }
    std::string UploadsDir() const { return m_dir + "/uploads"; }
    std::string SettingsPath() const { return m_dir + "/settings.json"; }
    std::string KeyPath() const { return m_dir + "/device.key"; }
    // Server keys the camera took at first contact (see iotc_device.h serverPinFile).
    std::string ServerPinsPath() const { return m_dir + "/server-pins"; }

    // The camera's private key: read from device.key, or made and written
    // (0600) at the first start. A key file that others may read is narrowed
    // to 0600 with a warning. False with a reason when the file holds no key
    // (it is never overwritten: a camera that lost its key is another camera
    // to every server and client that knew it) or cannot be written.
    bool PrivateKey(std::string& pem, std::string& error);
    // The key that seals the camera's resumption tickets (hex), kept in
    // ticket.key beside device.key the same way (made at the first start, 0600).
    // A damaged file is made anew: the tickets it sealed are then void, and
    // their owners log in as strangers once.
    std::string TicketKeyPath() const { return m_dir + "/ticket.key"; }
    bool TicketKey(std::string& hex, std::string& error);

    tagCamSettings& Settings() { return m_settings; }
    bool Save() const;

    static std::string ToJson(const tagCamSettings& s);
    static bool FromJson(const std::string& text, tagCamSettings& s);
    // Writes path through a temporary file beside it and a rename.
    static bool WriteFileAtomic(const std::string& path, const std::string& bytes);
    // A name that stays inside a folder: non-empty, at most maxLen bytes, no
    // '/', '\\', NUL or control character, not "." or "..", no "..".
    static bool IsPlainName(const std::string& name, size_t maxLen);

private:
    // Reads a secret file of the camera into text; a file others may read is
    // narrowed to 0600 with a warning. 0, ENOENT, or another errno.
    static int ReadSecret(const std::string& path, std::string& text);
    std::string m_dir;
    tagCamSettings m_settings;
};

}  // namespace ktcam
