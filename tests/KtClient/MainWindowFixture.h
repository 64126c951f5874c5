// A main window on a store and settings of its own: the XDG folders and HOME
// point into a test directory that holds the given sys.xml.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "KtClient/ui/OvKtMainForm.h"
#include "common/TestDir.h"

class CMainWindowTest : public ::testing::Test {
protected:
    void OpenWindow(const std::string& sysXml) {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() + "/config/Quelix");
        std::ofstream(m_dir.Path() + "/config/Quelix/sys.xml") << sysXml;
        m_window = std::make_unique<TOvKtMainForm>(nullptr, "", m_net);
        m_window->ConfirmExit = [] { return true; };
        ASSERT_TRUE(m_window->FormCreate());
        m_window->resize(1200, 800);
        m_window->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        if (!m_window) return;
        m_window->close();
        m_window.reset();
    }

    TestDir m_dir;
    CTutkNet m_net;  // the window's link; a test may set its timings before OpenWindow
    std::unique_ptr<TOvKtMainForm> m_window;
};
