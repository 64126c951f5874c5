// The main window's menus: the device tree's menu (pmDevice) and the panes'
// menu (pmWndContext), with the pane menu's commands: layout, pacing,
// recording, the player and the picture viewer.
#include <QActionGroup>
#include <QCoreApplication>
#include <QFileDialog>

#include "KtClient/core/AppEnv.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/EventList.h"
#include "KtClient/ui/MainFormTree.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/PicSee.h"

using namespace mainform;

// Adds an action with UTF-8 text to the menu and gives it an object name, so the action can be
// found by name as well as through the member the caller stores it in.
QAction* TOvKtMainForm::AddAction(QMenu* menu, const char* name, const char* text) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    a->setObjectName(name);
    return a;
}

// Creates both context menus and fills the action members (mniTray, mniRecord, m_layouts and the
// others) that the popup handler, the tray code and the click handlers use later, so this must run
// before any of them.
void TOvKtMainForm::BuildMenus() {
    BuildDeviceMenu();
    BuildPaneMenu();
}

void TOvKtMainForm::BuildDeviceMenu() {
    pmDevice = new QMenu(this);
    pmDevice->setObjectName("pmDevice");
    mniOpenS = AddAction(pmDevice, "mniOpenS", "开启视频(子码流)");
    // The sub-stream open is the menu's default action, which Qt shows emphasised; the main stream
    // is only a second choice.
    pmDevice->setDefaultAction(mniOpenS);
    mniOpenM = AddAction(pmDevice, "mniOpenM", "开启视频(主码流)");
    mniClose = AddAction(pmDevice, "mniClose", "关闭视频");
    pmDevice->addSeparator()->setObjectName("mniN3");
    mniAddGroup = AddAction(pmDevice, "mniAddGroup", "添加分组");
    mniAdd = AddAction(pmDevice, "mniAdd", "添加摄像机");
    mniEdit = AddAction(pmDevice, "mniEdit", "编辑");
    mniDel = AddAction(pmDevice, "mniDel", "删除");
    pmDevice->addSeparator()->setObjectName("mniN7");
    mniConfig = AddAction(pmDevice, "mniConfig", "配置");
    mniWeb1 = AddAction(pmDevice, "mniWeb1", "Web");
    // Web and download are created and wired but hidden, so they are not offered until something
    // makes them visible.
    mniWeb1->setVisible(false);
    mniDownload = AddAction(pmDevice, "mniDownload", "视频下载");
    mniDownload->setVisible(false);
    // Unlike mniN3 and mniN7, this separator is kept in a member, so it can be reached again after
    // the menu is built.
    mniN4 = pmDevice->addSeparator();
    mniN4->setObjectName("mniN4");
    mniShareCode = AddAction(pmDevice, "mniShareCode", "复制分享码");
    mniCamEvents = AddAction(pmDevice, "mniCamEvents", "事件记录...");

    // Both open commands target the current pane; OpenInPane does nothing without a pane or a
    // selected tree node, and for a group node it fills consecutive panes starting at this one.
    connect(mniOpenS, &QAction::triggered, this, [this] { OpenInPane(m_mgr.GetCurPane(), kSubStream); });
    connect(mniOpenM, &QAction::triggered, this, [this] { OpenInPane(m_mgr.GetCurPane(), kMainStream); });
    connect(mniAddGroup, &QAction::triggered, this, &TOvKtMainForm::mniAddGroupClick);
    connect(mniAdd, &QAction::triggered, this, &TOvKtMainForm::mniAddClick);
    connect(mniEdit, &QAction::triggered, this, &TOvKtMainForm::mniEditClick);
    connect(mniDel, &QAction::triggered, this, &TOvKtMainForm::mniDelClick);
    connect(mniConfig, &QAction::triggered, this, &TOvKtMainForm::mniConfigClick);
    connect(mniWeb1, &QAction::triggered, this, &TOvKtMainForm::mniWeb1Click);
    connect(mniDownload, &QAction::triggered, this, &TOvKtMainForm::mniDownloadClick);
    connect(mniShareCode, &QAction::triggered, this, &TOvKtMainForm::mniShareCodeClick);
    // Only a camera node opens the event list for its UID; a group node or no selection does
    // nothing.
    connect(mniCamEvents, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (IsDevice(item)) ShowEvents(UidOf(item));
    });
}

void TOvKtMainForm::BuildPaneMenu() {
    pmWndContext = new QMenu(this);
    pmWndContext->setObjectName("pmWndContext");
    mniHideTitle = AddAction(pmWndContext, "mniHideTitle", "隐藏标题栏");
    mniHideTitle->setCheckable(true);
    mniFullScrn = AddAction(pmWndContext, "mniFullScrn", "全屏");
    mniFullScrn->setCheckable(true);
    mniFullScrn->setShortcut(Qt::Key_F11);
    pmWndContext->addSeparator()->setObjectName("mniN1");
    m_layouts = new QActionGroup(pmWndContext);
    // The pane counts offered; each action stores its count in data(), so the popup can match it
    // against PanesPerPage.
    for (int n : {4, 6, 7, 9, 10, 13, 16}) {
        // The object name is built from the count, for example 9 gives mniWnd9; the visible text
        // is set after AddAction because the count has to be inserted with arg().
        QAction* a = AddAction(pmWndContext, S(QString("mniWnd%1").arg(n)).c_str(), "");
        a->setText(QString::fromUtf8("%1画面").arg(n));
        a->setCheckable(true);
        a->setData(n);
        m_layouts->addAction(a);
        connect(a, &QAction::triggered, this, [this, n] { m_mgr.SetPaneCount(n, -1); });
    }
    // Live pacing: smooth against network jitter, or the picture as soon as it is decoded.
    pmWndContext->addSeparator()->setObjectName("mniN5");
    // The group is exclusive by default, so checking smooth unchecks low delay and the reverse;
    // neither is checked until SetLatency runs.
    auto* pacing = new QActionGroup(pmWndContext);
    mniSmooth = AddAction(pmWndContext, "mniSmooth", "流畅");
    mniLowDelay = AddAction(pmWndContext, "mniLowDelay", "低延时");
    for (QAction* a : {mniSmooth, mniLowDelay}) {
        a->setCheckable(true);
        pacing->addAction(a);
    }
    // Recording of the selected pane's live stream (as the pane's record button).
    mniRecord = AddAction(pmWndContext, "mniRecord", "录像");
    // The click is passed on to the pane's own record button; the checked mark is recomputed from
    // the channel each time the menu opens.
    mniRecord->setCheckable(true);
    // Talk-back through the selected pane's camera (as the pane's talk button).
    mniTalk = AddAction(pmWndContext, "mniTalk", "对讲");
    mniTalk->setCheckable(true);
    // A picture keeps its shape in its pane; this stretches the selected pane's over all of it.
    mniFill = AddAction(pmWndContext, "mniFill", "画面填满窗口");
    mniFill->setCheckable(true);
    mniPlayFile = AddAction(pmWndContext, "mniPlayFile", "播放录像...");
    // The picture viewer over the data folder: snapshots and recordings by day.
    mniPictures = AddAction(pmWndContext, "mniPictures", "图片与录像...");
    // Every camera's events as the store keeps them.
    mniEvents = AddAction(pmWndContext, "mniEvents", "事件记录...");
    // Alerts while the window is away: closing it leaves the client in the tray.
    mniTray = AddAction(pmWndContext, "mniTray", "关闭窗口后在托盘中运行");
    mniTray->setCheckable(true);
    pmWndContext->addSeparator()->setObjectName("mniN2");
    mniPgUp = AddAction(pmWndContext, "mniPgUp", "上一页");
    mniPgDown = AddAction(pmWndContext, "mniPgDown", "下一页");

    // Checks, enabled states and texts are refreshed every time the menu is about to show, so they
    // follow the pane selected at that moment.
    connect(pmWndContext, &QMenu::aboutToShow, this, &TOvKtMainForm::pmWndContextPopup);
    connect(mniHideTitle, &QAction::triggered, this, &TOvKtMainForm::mniHideTitleClick);
    connect(mniFullScrn, &QAction::triggered, this, &TOvKtMainForm::ToggleFullScreen);
    connect(mniSmooth, &QAction::triggered, this, [this] { ChooseLatency(kLatencySmooth); });
    connect(mniLowDelay, &QAction::triggered, this, [this] { ChooseLatency(kLatencyLow); });
    connect(mniRecord, &QAction::triggered, this, &TOvKtMainForm::mniRecordClick);
    connect(mniTalk, &QAction::triggered, this, [this] {
        if (TDisWindow* pane = m_mgr.GetCurPane()) pane->btnTalkClick();
    });
    // Only a P2P channel has a session display mode; for any other pane, or with no pane, the
    // click changes nothing.
    connect(mniFill, &QAction::triggered, this, [this](bool fill) {
        TDisWindow* pane = m_mgr.GetCurPane();
        auto* channel = pane ? dynamic_cast<CChannelP2p*>(pane->Channel()) : nullptr;
        if (channel) channel->Session().SetDisplayMode(fill ? kDisplayFill : kDisplayFit);
    });
    connect(mniPlayFile, &QAction::triggered, this, &TOvKtMainForm::mniPlayFileClick);
    connect(mniPictures, &QAction::triggered, this, &TOvKtMainForm::mniPicturesClick);
    // The pane menu passes an empty UID, while the device menu's entry passes the selected
    // camera's UID.
    connect(mniEvents, &QAction::triggered, this, [this] { ShowEvents(std::string()); });
    connect(mniTray, &QAction::triggered, this, [this](bool on) {
        // The choice is stored as tray_resident only while the device store is open; otherwise it
        // holds only until the program ends.
        if (m_devices.IsOpen()) m_devices.SetSetting("tray_resident", on ? 1 : 0);
    });
    connect(mniPgUp, &QAction::triggered, this, [this] { m_mgr.PageUp(); });
    connect(mniPgDown, &QAction::triggered, this, [this] { m_mgr.PageDown(); });
}

// The menu marks the layout shown (none for counts the menu does not offer) and
// whether the selected pane records.
void TOvKtMainForm::pmWndContextPopup() {
    // Exclusivity is lifted while the marks are set, so every action takes exactly the computed
    // state and all of them can end up unchecked; it is restored so a user's click still leaves
    // one checked.
    m_layouts->setExclusive(false);
    // With 9 panes per page only mniWnd9 is checked; with a count the list lacks, such as 25, none
    // is.
    for (QAction* a : m_layouts->actions()) a->setChecked(a->data().toInt() == m_mgr.PanesPerPage());
    m_layouts->setExclusive(true);
    TDisWindow* pane = m_mgr.GetCurPane();
    auto* channel = pane ? dynamic_cast<CChannelP2p*>(pane->Channel()) : nullptr;
    // Recording can only be toggled on an open P2P channel; with no pane or another channel type
    // it is disabled and unchecked.
    mniRecord->setEnabled(channel && channel->IsOpen());
    mniRecord->setChecked(channel && channel->Recording());
    // These texts are fetched from m_texts again on every popup rather than kept from the build.
    mniTalk->setText(Q(m_texts.Other(kOtherTalkHint)));
    mniTray->setText(Q(m_texts.Other(kOtherTrayResident)));
    mniFill->setText(Q(m_texts.Other(kOtherFill)));
    // Fill is enabled for any P2P channel, open or not, because it only sets the session's display
    // mode.
    mniFill->setEnabled(channel != nullptr);
    mniFill->setChecked(channel && channel->Session().DisplayMode() == kDisplayFill);
    mniTalk->setEnabled(channel && channel->IsOpen());
    // Any talk state other than kTalkOff counts as talking.
    mniTalk->setChecked(channel && channel->Session().TalkState() != CCameraSession::kTalkOff);
}

void TOvKtMainForm::mniHideTitleClick(bool checked) {
    for (int i = 0; i < m_mgr.PaneCount(); ++i)
        m_mgr.GetPane(i)->findChild<QWidget*>("pnlTitle")->setVisible(!checked);
}

void TOvKtMainForm::mniRecordClick() {
    if (TDisWindow* pane = m_mgr.GetCurPane()) pane->btnRecClick();
}

void TOvKtMainForm::mniPlayFileClick() {
    // The filter reads as the localised name followed by " (*.mp4 *.h264 *.h265)", and the dialog
    // starts in the data folder.
    const QString filter = Q(m_texts.Other(kOtherRecordings)) + " (*.mp4 *.h264 *.h265)";
    const QString path = QFileDialog::getOpenFileName(this, Q(m_texts.Other(kOtherPlayerTitle)),
                                                      Q(KtClient::GetDataDir()), filter);
    // A cancelled dialog returns an empty path, and nothing is played.
    if (!path.isEmpty()) PlayFile(path);
}

void TOvKtMainForm::mniPicturesClick() {
    QString chosen;
    // The callback writes to a local variable by reference; this works because exec() blocks until
    // the viewer closes.
    m_picSee->PlayRecording = [this, &chosen](const QString& path) {
        chosen = path;
        m_picSee->accept();  // the viewer is modal; the player opens once it is gone
    };
    m_picSee->ShowFolder(Q(KtClient::GetDataDir()));
    m_picSee->exec();
    // The callback is cleared before chosen goes out of scope, so a later call cannot write to a
    // dead variable.
    m_picSee->PlayRecording = nullptr;
    if (!chosen.isEmpty()) PlayFile(chosen);
}

// Marks the menu and applies the mode to the sessions without storing it; a mode other than the
// two known ones leaves both entries unchecked.
void TOvKtMainForm::SetLatency(int mode) {
    mniSmooth->setChecked(mode == kLatencySmooth);
    mniLowDelay->setChecked(mode == kLatencyLow);
    m_sessions.SetLatencyMode(mode);
}

void TOvKtMainForm::ChooseLatency(int mode) {
    SetLatency(mode);
    // Unlike SetLatency, a user's choice is also stored as live_mode while the device store is
    // open.
    if (m_devices.IsOpen()) m_devices.SetSetting("live_mode", mode);
}

TEventList* TOvKtMainForm::ShowEvents(const std::string& uid) {
    // The list is created on first use, with its texts read once; later calls reuse the same
    // window.
    if (!m_eventList) {
        const tagEventListTexts texts{
            Q(m_texts.Other(kOtherEventsTitle)),  Q(m_texts.Other(kOtherAllCameras)),
            Q(m_texts.Other(kOtherEventTime)),    Q(m_texts.Other(kOtherEventCamera)),
            Q(m_texts.Other(kOtherEventColumn)),  Q(m_texts.Other(kOtherEventMotion)),
            Q(m_texts.Other(kOtherEventRecorded))};
        m_eventList = new TEventList(this, m_devices, texts);
        m_eventList->setAttribute(Qt::WA_DeleteOnClose);
        // A moment chosen in the list is handed to DownloadMoment with the camera and the time in
        // milliseconds.
        m_eventList->OpenMoment = [this](const std::string& camera, int64_t timeMs) {
            DownloadMoment(camera, timeMs);
        };
    }
    // The cameras of the tree, in its order, for the list's filter.
    std::vector<std::pair<std::string, std::string>> cameras;
    // Walks the whole tree depth-first, so cameras inside groups are included; group nodes are
    // skipped, and each camera contributes its UID and node text.
    for (QTreeWidgetItemIterator it(tvDevice); *it; ++it)
        if (IsDevice(*it)) cameras.emplace_back(UidOf(*it), S((*it)->text(0)));
    m_eventList->SetCameras(cameras);
    m_eventList->ShowCamera(uid);
    // show, raise and activate bring the list to the front even when it is already open.
    m_eventList->show();
    m_eventList->raise();
    m_eventList->activateWindow();
    return m_eventList;
}

// Closing the window with the tray choice on hides it behind an icon in the
// tray: the cameras' sessions and their notifications go on. Where the desktop
// has no tray to come back from, the window closes as it always does.
bool TOvKtMainForm::GoToTray() {
    // Returning false lets the caller close normally: during a quit from the tray, when the tray
    // option is off, or when the desktop has no tray.
    if (m_quitting || !mniTray->isChecked() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
    if (!m_trayIcon) {
        // The icon and its menu are built only on the first trip to the tray and reused
        // afterwards.
        m_trayIcon = std::make_unique<QSystemTrayIcon>(windowIcon());
        m_trayIcon->setToolTip(windowTitle());
        auto* menu = new QMenu(this);
        menu->setObjectName("pmTray");
        connect(menu->addAction(Q(m_texts.Other(kOtherShowWindow))), &QAction::triggered, this,
                &TOvKtMainForm::ShowFromTray);
        connect(menu->addAction(Q(m_texts.Other(kOtherQuit))), &QAction::triggered, this,
                &TOvKtMainForm::QuitFromTray);
        m_trayIcon->setContextMenu(menu);
        connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason why) {
                    // A click or double click restores the window; the context menu handles other
                    // activations.
                    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                        ShowFromTray();
                });
    }
    m_trayIcon->show();
    // Full screen is left first; in that state the main window is already hidden and the frameless
    // host is on top, so it would otherwise stay on screen.
    if (m_mgr.FullScreen()) ToggleFullScreen();
    hide();
    return true;
}

void TOvKtMainForm::ShowFromTray() {
    // A minimised window is restored before it is shown, so it does not come back minimised.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void TOvKtMainForm::QuitFromTray() {
    // Set before close() so GoToTray lets this close through instead of hiding the window again.
    m_quitting = true;
    // If the close is refused, the flag is cleared so that later closes go to the tray again.
    if (!close()) {
        m_quitting = false;
        return;
    }
    if (m_trayIcon) m_trayIcon->hide();
    // A hidden window's close is not the last window closing: the program ends here.
    QCoreApplication::quit();
}
