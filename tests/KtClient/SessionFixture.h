// A session registry over a device list in a test's own folders, with the
// link's short test periods, and the device records the tests list.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "KtClient/core/AppEnv.h"
#include "KtClient/session/SessionRegistry.h"
#include "LinkFixture.h"
#include "common/TestDir.h"

namespace linktest {

inline tbDevice Device(const std::string& uid, const std::string& name, const std::string& pass) {
    tbDevice d{};
    KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
    KtClient::CopyField(d.desc, sizeof(d.desc), name);
    KtClient::CopyField(d.user, sizeof(d.user), "admin");
    KtClient::CopyField(d.pass, sizeof(d.pass), pass);
    return d;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", m_dir.Path().c_str(), 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() + "/N7");
        ASSERT_TRUE(m_devices.Open());
        m_net.setTimings(FastTimings());
    }
    void TearDown() override {
        m_registry.Stop();
        m_devices.Close();
    }
    TestDir m_dir;
    CTutkNet m_net;
    CDeviceList m_devices;
    CSessionRegistry m_registry{m_net, m_devices};
};

}  // namespace linktest
