// A camera made of the SDK's device side, answering login and heartbeats like
// a real one, and a link set up for loopback only with short periods.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/link/tutk_net.h"
#include "common/Loopback.h"
#include "iotc/iotc_device.h"

namespace linktest {

using namespace std::chrono_literals;

using testutil::FreeUdpPort;
using testutil::WaitFor;

// One control message as recorded: its type and an owned copy of its bytes, so entries outlive the
// buffer the callback was given.
struct Received {
    uint32_t type;
    std::vector<uint8_t> data;
};

// Wraps the SDK's device side as a camera on loopback at lanPort. The test reads the message log
// while OnIOCtrl appends to it, hence m_lock around the log and the atomic counters.
class FakeCamera : public iotc::IDeviceListener {
public:
    FakeCamera(const std::string& uid, const std::string& password, uint16_t lanPort) {
        iotc::tagDeviceConfig config;
        config.uid = uid;
        config.user = "admin";
        config.password = password;
        config.lanPort = lanPort;
        config.localAddrs = {"127.0.0.1"};
        // Taking the key from KeyOf lets a camera restarted under the same UID present the key the
        // link pinned at first contact.
        config.privateKey = KeyOf(uid);
        m_device = std::make_unique<iotc::CIotcDevice>(config, this);
    }
    // A camera keeps its identity key: every fake camera of a UID has the same one
    // (the link pins the key it met first).
    static std::string KeyOf(const std::string& uid) {
        // Function statics shared by every FakeCamera in the process. A UID's new map entry starts
        // empty, so MakePrivateKey runs on its first call and the key is reused after that.
        static std::mutex lock;
        static std::map<std::string, std::string> keys;
        std::lock_guard<std::mutex> guard(lock);
        std::string& key = keys[uid];
        if (key.empty()) key = iotc::MakePrivateKey();
        return key;
    }
    // Stops the device before m_device and the log are destroyed; tests that already called Stop
    // reach it a second time here.
    ~FakeCamera() override { m_device->Stop(); }
    int Start() { return m_device->Start(); }
    void Stop() { m_device->Stop(); }
    iotc::CIotcDevice& Device() { return *m_device; }

    // When false, heartbeat requests are still logged but get no reply, which
    // ASilentCameraIsLoggedInAgain relies on.
    std::atomic<bool> answerHeart{true};
    // Counts login requests; each one is answered with Info().
    std::atomic<int> logins{0};
    // An extra handler run after the built-in replies, outside m_lock, with the client id to
    // answer on.
    std::function<void(int client, uint32_t type, const std::vector<uint8_t>&)> onMessage;

    // Returns a copy taken under the lock, so the caller can scan it while new messages keep
    // arriving.
    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    bool Got(uint32_t type) {
        for (auto& m : Messages()) {
            if (m.type == type) return true;
        }
        return false;
    }
    // The login reply; tests read its model, stream flag and vendor back from the link's node.
    static ioctrl::tagDevInfo Info() {
        ioctrl::tagDevInfo info;
        info.devId = "DEV-1";
        info.ptzFlag = 1;
        info.streamFlag69 = 1;
        info.version = "20190101000000";
        info.model = "QX-1";
        info.vendor = ioctrl::tagDevInfo::VendorCode("HNRW");
        return info;
    }

    // Logs first, then answers login and heartbeat, then calls onMessage, so a test waiting on
    // Got(type) may see a message before its reply has gone out.
    void OnIOCtrl(int client, uint32_t type, const uint8_t* data, size_t size) override {
        std::vector<uint8_t> bytes(data, data + size);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_messages.push_back({type, bytes});
        }
        if (type == ioctrl::IOCTRL_LOGIN_REQ) {
            ++logins;
            const auto info = Info().Encode();
            m_device->SendIOCtrl(client, ioctrl::IOCTRL_LOGIN_RESP, info.data(), info.size());
        } else if (type == ioctrl::IOCTRL_HEART_REQ && answerHeart) {
            m_device->SendIOCtrl(client, ioctrl::IOCTRL_HEART_RESP, nullptr, 0);
        }
        if (onMessage) onMessage(client, type, bytes);
    }

private:
    std::unique_ptr<iotc::CIotcDevice> m_device;
    std::mutex m_lock;
    std::vector<Received> m_messages;
};

// Records what the link reports.
class Sink : public CBOnMessage, public CBOnCfgMsg {
public:
    // States are kept as "uid:online" strings so a test can compare the whole history, e.g.
    // {"CAM-1:1"} after one successful connect.
    void OnDeviceState(const std::string& uid, int online) override {
        std::lock_guard<std::mutex> guard(m_lock);
        states.push_back(uid + ":" + std::to_string(online));
    }
    void OnDeviceError(const std::string& uid, int status) override {
        std::lock_guard<std::mutex> guard(m_lock);
        errors.push_back(uid + ":" + std::to_string(status));
    }
    void OnCfgMsg(const std::string&, int type, const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> guard(m_lock);
        cfg.push_back({uint32_t(type), std::vector<uint8_t>(data, data + length)});
    }
    std::vector<std::string> States() {
        std::lock_guard<std::mutex> guard(m_lock);
        return states;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> guard(m_lock);
        return errors;
    }
    std::vector<Received> Cfg() {
        std::lock_guard<std::mutex> guard(m_lock);
        return cfg;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> states, errors;
    std::vector<Received> cfg;
};

// The link on loopback with periods scaled down (the product's rules, faster).
inline tagLinkTimings FastTimings() {
    // With supervisorMs 20 and retryMs 300, the tests reckon a retry comes due every 300 / 20 + 1
    // = 16 supervisor rounds.
    tagLinkTimings t;
    t.supervisorMs = 20;
    t.heartMs = 150;
    t.retryMs = 300;
    t.connectAbortMs = 5000;  // longer than the LAN lookup of a connect
    t.videoSilenceMs = 1500;
    t.commandPollMs = 5;
    return t;
}

// lanPort must equal the FakeCamera's lanPort so the LAN lookup, broadcast on the loopback
// network, reaches it.
inline tagLinkSettings LoopbackSettings(uint16_t lanPort) {
    tagLinkSettings s;
    s.lanBroadcast = "127.255.255.255";
    s.lanPort = lanPort;
    s.localAddrs = {"127.0.0.1"};
    s.lanFirstUse = true;  // the test's own cameras on a loopback LAN, met for the first time
    s.aliveTimeoutMs = 3000;
    return s;
}

}  // namespace linktest
