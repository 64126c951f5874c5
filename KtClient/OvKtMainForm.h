// The client's main window: the device tree of groups and cameras, the pane
// grid, the PTZ panel, the menus, the link's reports as window events, share
// links, full screen, and start-up and shut-down in their order.
#pragma once

#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <string>

#include "ChannelP2p.h"
#include "LangText.h"
#include "Player.h"
#include "ScreenSaver.h"
#include "SysSettings.h"
#include "WindowMgr.h"
#include "dbfile.h"
#include "tutk_net.h"

class CAppHelper;
class TConfig;
class TMediaDownload;
class TPicSee;

// The link's reports, posted to the main window (types 11020 to 11023).
class CDevEvent : public QEvent {
public:
    CDevEvent(int type, std::string uid, int value, tagMsgData msg = {})
        : QEvent(QEvent::Type(type)), uid(std::move(uid)), value(value), msg(std::move(msg)) {}
    std::string uid;
    int value;
    tagMsgData msg;
};

// Turns link callbacks (any thread) into events for the window (main thread).
class CMyOnMessage : public CBOnMessage, public CBOnCfgMsg {
public:
    explicit CMyOnMessage(QObject* window) : m_window(window) {}
    void OnDeviceState(const std::string& uid, int online) override;
    void OnDeviceError(const std::string& uid, int status) override;
    void OnDeviceKey(const std::string& uid, const std::string& fingerprint) override;
    void OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) override;

private:
    QObject* m_window;
};

class TOvKtMainForm : public QMainWindow {
public:
    // helper: the single-instance object (released at a confirmed close); link:
    // the command line's first argument, opened once the window is shown.
    TOvKtMainForm(CAppHelper* helper, const std::string& link);
    ~TOvKtMainForm() override;

    // Start-up (store, texts, settings, panes, link, tree); false: the client ends.
    bool FormCreate();

    void LoadDeviceTree();
    QTreeWidgetItem* FindDeviceNode(const std::string& uid);
    void OpenInPane(TDisWindow* pane);
    void PlayInPane(TDisWindow* pane, CChannelP2p* channel);
    void CloseAllPanes();
    void OpenShareCode(const std::string& text, bool select);
    // A drop of a device on a group, or on a device inside a group, moves it there and stores it.
    void MoveDeviceTo(QTreeWidgetItem* device, QTreeWidgetItem* target);

    TWindowMgr& Panes() { return m_mgr; }
    QTreeWidget* Tree() { return tvDevice; }
    QWidget* PtzPanel() { return pnlPTZ; }
    std::map<std::string, std::shared_ptr<CChannelP2p>>& Channels() { return m_channels; }
    const CFormTexts& Texts() const { return m_texts; }
    // Whether a close asks first; tests answer for the user.
    std::function<bool()> ConfirmExit;

    // Menu actions and buttons by their component names.
    QAction* mniOpenS; QAction* mniOpenM; QAction* mniClose; QAction* mniAddGroup; QAction* mniAdd;
    QAction* mniEdit; QAction* mniDel; QAction* mniConfig; QAction* mniWeb1; QAction* mniDownload;
    QAction* mniShareCode; QAction* mniN4;
    QAction* mniSmooth; QAction* mniLowDelay;
    QAction* mniRecord; QAction* mniPlayFile; QAction* mniPictures;
    QAction* mniHideTitle; QAction* mniFullScrn; QAction* mniPgUp; QAction* mniPgDown;
    QMenu* pmDevice; QMenu* pmWndContext;
    QPushButton* btnSrchAdd; QPushButton* btnAdd; QPushButton* btnCloseAll;

    static constexpr int kRecordRole = Qt::UserRole + 1;  // the node's tbDevice or tbGroup bytes

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildUi();
    void Localise();
    void ApplySysSettings();
    void OnDevState(const std::string& uid, int online);
    void OnDevError(const std::string& uid, int status);
    void UpdateTreeHint(QTreeWidgetItem* item);
    void UpdatePtzPanel(TDisWindow* pane);
    void ShowDeviceMenu(const QPoint& at);
    void ToggleFullScreen();
    // Presents every pane's last picture again (after activation or exposure).
    void RefreshPanes();
    void ShowChannelTitle(CChannelP2p& channel);
    // A camera's new name reaches its channel and, at once, its pane's title.
    void RenameChannel(const std::string& uid, const std::string& name);
    void MarkStalledPanes();
    // Identity keys of cameras: the stored one goes to the link; an edit or re-add forgets it.
    void PinDeviceKey(const std::string& uid);
    // The stored record of a camera (null when none); false after a store error, which is reported as `what`.
    bool ReadStoredDevice(const std::string& uid, const char* what, std::unique_ptr<tbDevice>& found);
    void ForgetDeviceKey(const std::string& uid);
    // Live pacing of every channel (kLatencySmooth / kLatencyLow); Choose also stores it.
    void SetLatency(int mode);
    void ChooseLatency(int mode);
    // A store error in a handler: the user is told (after the handler returns) which
    // file failed and how; the handler goes on without the stored data.
    void ReportStoreError(const char* what, const CppSQLite3Exception& e);
    // Message text `index` of the window's language, the built-in one when the file lacks it.
    QString MsgText(int index) const;
    void DeleteNode(QTreeWidgetItem* item);
    // Plays a recording in the player window (made at the first call).
    void PlayFile(const QString& path);
    tagPlayerTexts PlayerTexts() const;
    void PtzPress(int tag);
    void PtzRelease();
    std::shared_ptr<CChannelP2p> ChannelFor(const std::string& uid);

    CAppHelper* m_helper;
    std::string m_link;
    TWindowMgr m_mgr;
    std::map<std::string, std::shared_ptr<CChannelP2p>> m_channels;
    std::unique_ptr<CMyOnMessage> m_adapter;
    CFormTexts m_texts;
    SysSettings m_sys;
    int m_streamChoice = 1;
    bool m_treeChanged = false;
    bool m_bShownOnce = false;
    TConfig* m_config = nullptr;  // the configuration dialog while it is shown
    TMediaDownload* m_download = nullptr;  // the media download dialog while it is shown
    bool m_storeOpen = false;
    CScreenSaverInhibit m_screenSaver;
    QWidget* pnlPreview = nullptr;
    QWidget* pnlVideoWnd = nullptr;
    QWidget* rzgrpbxDevice = nullptr;
    QTreeWidget* tvDevice = nullptr;
    QWidget* pnlPTZ = nullptr;
    QSlider* strckbrYTSpeed = nullptr;
    QSpinBox* edtPreset = nullptr;
    QTimer tmr1;
    QTimer tmrDecoderCtrl;
    QTimer tmrStall;
    int m_latency = kLatencySmooth;
    bool m_toldNoSound = false;  // the missing audio device is told once
    int m_ptzTag = 0;
    QRect m_videoBounds;
    QWidget* m_fullScreenHost = nullptr;
    TPicSee* m_picSee = nullptr;  // the snapshot viewer, localised at the first show
    TPlayer* m_player = nullptr;  // the player window, made at its first use
    bool m_picSeeLocalised = false;
};
