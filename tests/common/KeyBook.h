// The identity keys of the devices and cameras a test made, by UID, as an
// application keeps them from a share link: a client pins the one it holds,
// so a device met on the LAN alone is tied to its UID. A later device with
// the same UID and another key replaces the entry; a scripted fake device
// only fills a gap (beside a real device it plays the impostor).
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "iotc/iotc_api.h"
#include "iotc/iotc_device.h"

namespace testutil {

using tagPin = std::array<unsigned char, IOTC_FINGERPRINT_SIZE>;

class CKeyBook {
public:
    static void Keep(const std::string& uid, const tagPin& pin, bool replace = true) {
        std::lock_guard<std::mutex> g(Lock());
        if (replace || !Pins().count(uid)) Pins()[uid] = pin;
    }
    // The key of a private key in PEM form; false for text that is none.
    static bool KeepPem(const std::string& uid, const std::string& privateKey) {
        const std::string hex = iotc::KeyFingerprintHex(privateKey);
        tagPin pin{};
        if (hex.size() != 2 * pin.size()) return false;
        for (size_t i = 0; i < pin.size(); ++i)
            pin[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        Keep(uid, pin);
        return true;
    }
    // The key a camera keeps in its state folder (device.key).
    static bool KeepFromState(const std::string& uid, const std::string& state) {
        std::ifstream file(state + "/device.key");
        std::stringstream pem;
        pem << file.rdbuf();
        return KeepPem(uid, pem.str());
    }
    static bool Find(const std::string& uid, tagPin& pin) {
        std::lock_guard<std::mutex> g(Lock());
        auto it = Pins().find(uid);
        if (it == Pins().end()) return false;
        pin = it->second;
        return true;
    }
    static std::string Hex(const tagPin& pin) {
        std::string s;
        char b[3];
        for (unsigned char x : pin) {
            std::snprintf(b, sizeof(b), "%02x", x);
            s += b;
        }
        return s;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::string, tagPin>& Pins() {
        static std::map<std::string, tagPin> pins;
        return pins;
    }
};

}  // namespace testutil
