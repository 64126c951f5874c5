// The client's main window: the device tree of groups and cameras, the pane
// grid, the PTZ panel, the menus, the link's reports as window events, share
// links, full screen, and start-up and shut-down in their order. One class in
// four files by concern: OvKtMainForm.cpp (construction, layout, start-up,
// window events, shut-down), MainFormDevices.cpp (the tree and the camera and
// group commands), MainFormPanes.cpp (panes, channels, PTZ, full screen),
// MainFormMenus.cpp (the menus and their commands).
#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "KtClient/core/LangText.h"
#include "KtClient/core/SysSettings.h"
#include "KtClient/session/SessionRegistry.h"
#include "KtClient/store/DeviceList.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/EventNotifier.h"
#include "KtClient/ui/Player.h"
#include "KtClient/ui/ScreenSaver.h"
#include "KtClient/ui/WindowMgr.h"

class CAppHelper;
class QActionGroup;
class TConfig;
class TMediaDownload;
class TPicSee;
class TEventList;

// The link's reports, posted to the main window (types 11020 to 11023).
class CDevEvent : public QEvent {
public:
    CDevEvent(int type, std::string uid, int value, tagMsgData msg = {})
        : QEvent(QEvent::Type(type)), uid(std::move(uid)), value(value), msg(std::move(msg)) {}
    std::string uid;
    int value;
    tagMsgData msg;
};

// Turns the sessions' reports (any thread) into events for the window (main thread).
class CMyOnMessage : public ISessionObserver {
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
    // the command line's first argument, opened once the window is shown; net: the
    // program's link to the cameras, started by FormCreate and stopped at the close.
    TOvKtMainForm(CAppHelper* helper, const std::string& link, CTutkNet& net);
    // A window with a link of its own.
    TOvKtMainForm(CAppHelper* helper, const std::string& link);
    ~TOvKtMainForm() override;

    // Start-up (store, texts, settings, panes, link, tree); false: the client ends.
    bool FormCreate();

    // The live streams of a camera: the main stream at full resolution, the sub stream smaller.
    static constexpr int kMainStream = 0;
    static constexpr int kSubStream = 1;

    void LoadDeviceTree();
    QTreeWidgetItem* FindDeviceNode(const std::string& uid);
    // Opens the current tree node in `pane`: a camera there, a group's cameras from there on.
    void OpenInPane(TDisWindow* pane, int stream = kSubStream);
    void PlayInPane(TDisWindow* pane, CChannelP2p* channel, int stream);
    void CloseAllPanes();
    // Adds or updates the camera of a share link; select: open it in a pane (PaneForLink).
    void OpenShareCode(const std::string& text, bool select);
    // A drop of a device on a group, or on a device inside a group, moves it there and stores it.
    void MoveDeviceTo(QTreeWidgetItem* device, QTreeWidgetItem* target);

    TWindowMgr& Panes() { return m_mgr; }
    QTreeWidget* Tree() { return tvDevice; }
    QWidget* PtzPanel() { return pnlPTZ; }
    CTutkNet& Net() { return m_net; }
    CSessionRegistry& Sessions() { return m_sessions; }
    CDeviceList& Devices() { return m_devices; }
    std::map<std::string, std::shared_ptr<CChannelP2p>>& Channels() { return m_channels; }
    const CFormTexts& Texts() const { return m_texts; }
    // Whether a close asks first; tests answer for the user.
    std::function<bool()> ConfirmExit;
    // A camera's event notice: kept in the store's event list, and within the
    // camera's share (CEventGate) its picture kept beside the snapshots and the user told.
    void OnCameraEvent(const std::string& uid, const uint8_t* data, int length);
    // The event list of one camera ("": every camera's), opened or brought to the front.
    TEventList* ShowEvents(const std::string& uid);
    // The media download dialog of a camera on the day and around the time of an event.
    void DownloadMoment(const std::string& uid, int64_t timeMs);
    // The tray icon while the client runs there (null otherwise), and its commands.
    QSystemTrayIcon* TrayIcon() { return m_trayIcon.get(); }
    void ShowFromTray();
    void QuitFromTray();
    // The media download dialog while it is shown (null otherwise).
    TMediaDownload* DownloadDialog() { return m_download; }

    // Menu actions and buttons by their component names.
    QAction* mniOpenS;
    QAction* mniOpenM;
    QAction* mniClose;
    QAction* mniAddGroup;
    QAction* mniAdd;
    QAction* mniEdit;
    QAction* mniDel;
    QAction* mniConfig;
    QAction* mniWeb1;
    QAction* mniDownload;
    QAction* mniShareCode;
    QAction* mniN4;
    QAction* mniSmooth;
    QAction* mniLowDelay;
    QAction* mniRecord;
    QAction* mniTalk;
    QAction* mniPlayFile;
    QAction* mniPictures;
    QAction* mniEvents;     // every camera's events (pane menu)
    QAction* mniTray;       // closing the window leaves the client running in the tray
    QAction* mniFill;       // the selected pane's picture stretched over it instead of keeping its shape
    QAction* mniCamEvents;  // the selected camera's events (device menu)
    QAction* mniHideTitle;
    QAction* mniFullScrn;
    QAction* mniPgUp;
    QAction* mniPgDown;
    QMenu* pmDevice;
    QMenu* pmWndContext;
    QPushButton* btnSrchAdd;
    QPushButton* btnAdd;
    QPushButton* btnCloseAll;

    // What a tree node carries: a camera's UID (QString) or a group's id (int).
    static constexpr int kUidRole = Qt::UserRole + 1;
    static constexpr int kGroupRole = Qt::UserRole + 3;

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    TOvKtMainForm(CAppHelper* helper, const std::string& link, CTutkNet* net,
                  std::unique_ptr<CTutkNet> ownNet);

    // Construction (OvKtMainForm.cpp).
    void BuildUi();
    void BuildVideoArea(QWidget* central);
    QWidget* BuildDeviceBox(QWidget* bar);
    QWidget* BuildPtzBox(QWidget* bar);
    void BuildTimers();
    void SetPaneHooks();
    void SetUpPanes();
    void Localise();
    void ApplySysSettings();
    void RestoreLayout();
    // Message text `index` of the window's language, the built-in one when the file lacks it.
    QString MsgText(int index) const;
    // A store failure: the user is told (after the handler that met it returns) which
    // file failed and how; the handler goes on without the stored data.
    void ReportStoreError(const std::string& text);
    void tmr1Timer();

    // The tree and the camera and group commands (MainFormDevices.cpp).
    void ConnectTree();
    void tvDeviceContextMenu(const QPoint& at);
    void tvDeviceDblClick(QTreeWidgetItem* item);
    void tvDeviceRenamed(QTreeWidgetItem* item);
    bool tvDeviceAcceptDrop(QTreeWidgetItem* target);
    void mniAddGroupClick();
    void mniAddClick();
    void mniEditClick();
    void EditDevice(QTreeWidgetItem* item);
    void EditGroup(QTreeWidgetItem* item);
    void mniDelClick();
    void mniShareCodeClick();
    void mniWeb1Click();
    void mniConfigClick();
    void mniDownloadClick();
    void btnSrchAddClick();
    bool DeleteNode(QTreeWidgetItem* item);
    QTreeWidgetItem* AddDeviceNode(const tbDevice& d, const std::map<int, QTreeWidgetItem*>& groups);
    // The group a new camera goes to: the selected group, or the selected camera's.
    int SelectedGroup();
    void OnDevState(const std::string& uid, int online);
    void OnDevError(const std::string& uid, int status);
    void OnDevKey(const std::string& uid, const std::vector<uint8_t>& fingerprint);
    void UpdateTreeHint(QTreeWidgetItem* item);
    TDisWindow* PaneForLink(const std::string& uid);

    // Panes, channels, PTZ and full screen (MainFormPanes.cpp).
    std::shared_ptr<CChannelP2p> ChannelFor(const std::string& uid);
    // A listed camera's session and channel: made at its first listing, renamed
    // with it later; its credentials and stored key go to the link.
    void KeepChannel(const tbDevice& device);
    void DropChannel(const std::string& uid);
    void StopRecording(CChannelP2p& channel);
    void UpdatePtzPanel(TDisWindow* pane);
    void PtzPress(int tag);
    void PtzRelease();
    void PtzPreset(int command);
    void tmrDecoderCtrlTimer();
    void ToggleFullScreen();
    // Presents every pane's last picture again (after activation or exposure).
    void RefreshPanes();
    void ShowChannelTitle(CChannelP2p& channel);
    // A camera's new name reaches its channel and, at once, its pane's title.
    void RenameChannel(const std::string& uid, const std::string& name);
    void MarkStalledPanes();
    void ShowPicture(const QString& path);
    QString SoundFailed();
    // Selects a listed camera and opens it in a pane (a free one, see
    // PaneForLink), or selects the pane where it plays already.
    void ShowCamera(const std::string& uid);
    CEventNotifier& Notifier() { return *m_notifier; }
    void RecordFailed(const QString& reason);
    // Plays a recording in the player window (made at the first call).
    void PlayFile(const QString& path);
    tagPlayerTexts PlayerTexts() const;

    // The menus and their commands (MainFormMenus.cpp).
    void BuildMenus();
    void BuildDeviceMenu();
    void BuildPaneMenu();
    QAction* AddAction(QMenu* menu, const char* name, const char* text);
    void pmWndContextPopup();
    void mniHideTitleClick(bool checked);
    void mniRecordClick();
    void mniPlayFileClick();
    void mniPicturesClick();
    // Live pacing of every channel (kLatencySmooth / kLatencyLow); Choose also stores it.
    void SetLatency(int mode);
    void ChooseLatency(int mode);

    CAppHelper* m_helper;
    std::string m_link;
    std::unique_ptr<CTutkNet> m_ownNet;  // the link of a window made without one
    CTutkNet& m_net;
    CDeviceList m_devices;
    CSessionRegistry m_sessions;  // the cameras' sessions over m_net, in step with m_devices
    TWindowMgr m_mgr;
    std::map<std::string, std::shared_ptr<CChannelP2p>> m_channels;
    std::unique_ptr<CMyOnMessage> m_adapter;
    CFormTexts m_texts;
    SysSettings m_sys;
    bool m_treeChanged = false;
    bool m_bShownOnce = false;
    TConfig* m_config = nullptr;           // the configuration dialog while it is shown
    TMediaDownload* m_download = nullptr;  // the media download dialog while it is shown
    CScreenSaverInhibit m_screenSaver;
    QWidget* pnlPreview = nullptr;
    QWidget* pnlVideoWnd = nullptr;
    QWidget* rzgrpbxDevice = nullptr;
    QTreeWidget* tvDevice = nullptr;
    QWidget* pnlPTZ = nullptr;
    QSlider* strckbrYTSpeed = nullptr;
    QSpinBox* edtPreset = nullptr;
    QActionGroup* m_layouts = nullptr;
    QTimer tmr1;
    QTimer tmrDecoderCtrl;
    QTimer tmrStall;
    bool m_toldNoSound = false;  // the missing audio device is told once
    int m_ptzTag = 0;
    QRect m_videoBounds;
    QWidget* m_fullScreenHost = nullptr;
    TPicSee* m_picSee = nullptr;  // the snapshot viewer, localised at the first show
    TPlayer* m_player = nullptr;  // the player window, made at its first use
    bool m_picSeeLocalised = false;
    std::unique_ptr<CEventNotifier> m_notifier;
    CEventGate m_eventGate;
    QElapsedTimer m_steadyClock;  // the event gate's clock
    QPointer<TEventList> m_eventList;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    bool m_quitting = false;  // the tray's "quit": the window closes for good
    bool GoToTray();
};
