// The main window: construction and layout, start-up, the window's events and
// shut-down.
#include "KtClient/ui/OvKtMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QVBoxLayout>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/AppHelper.h"
#include "KtClient/ui/Config.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/MainFormTree.h"
#include "KtClient/ui/MediaDownload.h"
#include "KtClient/ui/PicSee.h"

using namespace mainform;

// Each callback becomes a CDevEvent posted to the window, so event() handles it later on the
// thread the window lives on; Qt's queue takes ownership of the posted event.
void CMyOnMessage::OnDeviceState(const std::string& uid, int online) {
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_STATE, uid, online));
}
void CMyOnMessage::OnDeviceError(const std::string& uid, int status) {
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_ERROR, uid, status));
}
void CMyOnMessage::OnDeviceKey(const std::string& uid, const std::string& fingerprint) {
    // The fingerprint's bytes are copied into the message data with type 0 and the string's size
    // as length; event() hands that byte vector to OnDevKey under WM_DEV_KEY.
    tagMsgData msg{0, std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()), int(fingerprint.size())};
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_KEY, uid, 0, std::move(msg)));
}
void CMyOnMessage::OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) {
    // The reply is copied here, so the posted event does not depend on the caller's buffer once
    // this returns; data must hold length bytes, and a length of 0 gives an empty vector.
    tagMsgData msg{type, std::vector<uint8_t>(data, data + length), length};
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_MSG, uid, 0, std::move(msg)));
}

// Borrows the caller's link, which must outlive the window; no link is owned.
TOvKtMainForm::TOvKtMainForm(CAppHelper* helper, const std::string& link, CTutkNet& net)
    : TOvKtMainForm(helper, link, &net, nullptr) {}

// Owns a link of its own, kept in m_ownNet for the window's lifetime.
TOvKtMainForm::TOvKtMainForm(CAppHelper* helper, const std::string& link)
    : TOvKtMainForm(helper, link, nullptr, std::make_unique<CTutkNet>()) {}

// m_net binds to *net when given, else to *m_ownNet, which is valid only because m_ownNet is
// initialised before m_net, that is, declared before it in the class. Each public constructor
// passes exactly one of the two.
TOvKtMainForm::TOvKtMainForm(CAppHelper* helper, const std::string& link, CTutkNet* net,
                             std::unique_ptr<CTutkNet> ownNet)
    : m_helper(helper),
      m_link(link),
      m_ownNet(std::move(ownNet)),
      m_net(net ? *net : *m_ownNet),
      m_sessions(m_net, m_devices) {
    setObjectName("OvKtMainForm");
    setWindowTitle("Quelix Explorer");
    setWindowIcon(QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/quelix.svg")));
    // The adapter posts the sessions' callbacks to this window; it is registered with m_sessions
    // in FormCreate and removed again in closeEvent and the destructor.
    m_adapter = std::make_unique<CMyOnMessage>(this);
    m_notifier = std::make_unique<CEventNotifier>(this);
    m_steadyClock.start();
    // Restores a minimised window, shows, raises and activates it before ShowCamera, so the camera
    // opens in a visible, focused window.
    m_notifier->OnOpen = [this](const std::string& uid) {
        // The user asked for it from outside the window: it comes to the front.
        if (isMinimized()) showNormal();
        show();
        raise();
        activateWindow();
        ShowCamera(uid);
    };
    // Store failures go through ReportStoreError, which queues the message box instead of opening
    // it inside the failing call.
    m_devices.SetFailureHandler([this](const std::string& text) { ReportStoreError(text); });
    BuildUi();
    // The language's font family is put first and the current family kept after it as the fallback
    // for characters it lacks; an empty family leaves the font unchanged.
    const KtClient::FontChoice font = KtClient::SetFontCharset(KtClient::LangId());
    if (!font.family.empty()) {
        QFont f = this->font();
        f.setFamilies({QString::fromStdString(font.family), f.family()});
        setFont(f);
    }
    KtClient::LoadLangId();
    // The picture viewer is parented to the window; its texts are loaded on the first showEvent.
    m_picSee = new TPicSee(this);
    SetPaneHooks();
    // The default exit question: every answer other than No lets the window close; closeEvent
    // skips it when ConfirmExit is empty.
    ConfirmExit = [this] {
        return QMessageBox::question(this, QString(), Q(m_texts.Msg(0)),
                                     QMessageBox::Yes | QMessageBox::No) != QMessageBox::No;
    };
}

// Full screen is left first so the panes are back under pnlVideoWnd before the full-screen host is
// deleted.
TOvKtMainForm::~TOvKtMainForm() {
    // The panes go back where the pane manager expects to destroy them.
    if (m_mgr.FullScreen()) ToggleFullScreen();
    delete m_fullScreenHost;
    // The adapter is detached before the sessions stop, the same order closeEvent uses.
    m_sessions.RemoveObserver(m_adapter.get());
    m_sessions.Stop();
    // Each pane's channel is closed before the channel map is cleared.
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (m_mgr.GetPane(i)->Channel()) m_mgr.GetPane(i)->Channel()->Close();
    }
    m_channels.clear();
}

// The preview area takes all spare width (stretch 1) and the right-hand bar stays 226 pixels wide;
// menus, tree connections and timers are set up last because they refer to the widgets built
// above.
void TOvKtMainForm::BuildUi() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* h = new QHBoxLayout(central);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    BuildVideoArea(central);
    h->addWidget(pnlPreview, 1);

    auto* bar = new QWidget(central);
    bar->setObjectName("RzGroupBar1");
    bar->setFixedWidth(226);
    auto* bv = new QVBoxLayout(bar);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->addWidget(BuildDeviceBox(bar), 1);
    bv->addWidget(BuildPtzBox(bar));
    h->addWidget(bar);

    BuildMenus();
    ConnectTree();
    BuildTimers();
}

// Both the preview and the video panel are watched by eventFilter: a resize of either re-lays the
// panes, and key releases on pnlVideoWnd go to keyReleaseEvent.
void TOvKtMainForm::BuildVideoArea(QWidget* central) {
    pnlPreview = new QWidget(central);
    pnlPreview->setObjectName("pnlPreview");
    pnlPreview->installEventFilter(this);
    auto* pv = new QVBoxLayout(pnlPreview);
    pv->setContentsMargins(0, 0, 0, 0);
    pnlVideoWnd = new QWidget(pnlPreview);
    pnlVideoWnd->setObjectName("pnlVideoWnd");
    // A native window of its own: full screen moves it, panes and all, between windows.
    pnlVideoWnd->setAttribute(Qt::WA_NativeWindow);
    pnlVideoWnd->setAutoFillBackground(true);
    QPalette pal = pnlVideoWnd->palette();
    // Dark grey fills whatever the panes do not cover.
    pal.setColor(QPalette::Window, QColor(0x40, 0x40, 0x40));
    pnlVideoWnd->setPalette(pal);
    pnlVideoWnd->installEventFilter(this);
    pv->addWidget(pnlVideoWnd);
}

// The tree's viewport is filtered by this window, and its buttons open search, add a camera or
// close every pane.
QWidget* TOvKtMainForm::BuildDeviceBox(QWidget* bar) {
    auto* devBox = new QGroupBox(QString::fromUtf8("摄像机列表"), bar);
    devBox->setObjectName("rzgrpbxDevice");
    rzgrpbxDevice = devBox;
    auto* dv = new QVBoxLayout(devBox);
    tvDevice = new CDeviceTree(devBox);
    tvDevice->setObjectName("tvDevice");
    tvDevice->setHeaderHidden(true);
    tvDevice->setIndentation(35);
    tvDevice->setIconSize(QSize(32, 32));
    // Renamed in place with F2 or a click on the selected camera: a double
    // click opens the camera and never starts an edit as well.
    tvDevice->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    // A drag from the tree carries kTreeMime, which the panes' OnDragOver accepts and OnDragDrop
    // opens.
    tvDevice->setDragEnabled(true);
    tvDevice->setAcceptDrops(true);
    tvDevice->setDragDropMode(QAbstractItemView::DragDrop);
    tvDevice->setContextMenuPolicy(Qt::CustomContextMenu);
    tvDevice->viewport()->installEventFilter(this);
    dv->addWidget(tvDevice, 1);
    auto* panel1 = new QWidget(devBox);
    panel1->setObjectName("Panel1");
    auto* p1 = new QVBoxLayout(panel1);
    btnSrchAdd = new QPushButton(QString::fromUtf8("搜索..."), panel1);
    btnSrchAdd->setObjectName("btnSrchAdd");
    btnAdd = new QPushButton(QString::fromUtf8("添加摄像机"), panel1);
    btnAdd->setObjectName("btnAdd");
    btnCloseAll = new QPushButton(QString::fromUtf8("全部关闭"), panel1);
    btnCloseAll->setObjectName("btnCloseAll");
    p1->addWidget(btnSrchAdd);
    p1->addWidget(btnAdd);
    p1->addWidget(btnCloseAll);
    dv->addWidget(panel1);
    connect(btnSrchAdd, &QPushButton::clicked, this, &TOvKtMainForm::btnSrchAddClick);
    connect(btnAdd, &QPushButton::clicked, this, &TOvKtMainForm::mniAddClick);
    connect(btnCloseAll, &QPushButton::clicked, this, &TOvKtMainForm::CloseAllPanes);
    return devBox;
}

// The PTZ buttons come from one table giving each button's grid cell: the arrows form a cross in
// rows 0 to 2, and zoom and focus sit in rows 3 and 4 with their label in the middle column.
QWidget* TOvKtMainForm::BuildPtzBox(QWidget* bar) {
    auto* ptzBox = new QGroupBox(QString::fromUtf8("云台控制"), bar);
    ptzBox->setObjectName("pnlPTZ");
    pnlPTZ = ptzBox;
    auto* pg = new QGridLayout(ptzBox);
    struct Btn {
        const char* name;
        const char* hint;
        int tag, row, col;
    } buttons[] = {
        {"btnUp", "云台向上", kPtzTagUp, 0, 1},           {"btnLeft", "云台向左", kPtzTagLeft, 1, 0},
        {"btnRight", "云台向右", kPtzTagRight, 1, 2},     {"btnDown", "云台向下", kPtzTagDown, 2, 1},
        {"btnZoomAdd", "变倍大", kPtzTagZoomIn, 3, 2},    {"btnZoomDec", "变倍小", kPtzTagZoomOut, 3, 0},
        {"btnFocusAdd", "聚焦远", kPtzTagFocusFar, 4, 2}, {"btnFocusDec", "聚焦近", kPtzTagFocusNear, 4, 0}};
    for (const Btn& b : buttons) {
        auto* button = new QToolButton(ptzBox);
        button->setObjectName(b.name);
        button->setToolTip(QString::fromUtf8(b.hint));
        button->setProperty("ptzTag", b.tag);
        // Zoom in and focus far show "+", zoom out and focus near show "-", and the four arrows
        // have no text, only an icon.
        const bool more = b.tag == kPtzTagZoomIn || b.tag == kPtzTagFocusFar;
        const bool less = b.tag == kPtzTagZoomOut || b.tag == kPtzTagFocusNear;
        button->setText(more ? "+" : less ? "-" : "");
        // Relies on the four direction tags being numbered at or below kPtzTagLeft and the other
        // tags above it. One up arrow is rotated per button: up 0, right 90, down 180, and
        // anything else (left) 270 degrees.
        if (b.tag <= kPtzTagLeft) {
            const int angle = b.tag == kPtzTagUp      ? 0
                              : b.tag == kPtzTagRight ? 90
                              : b.tag == kPtzTagDown  ? 180
                                                      : 270;
            QPixmap arrow = QIcon(Q(RbUtility::GetAppDir() + "icons/ptz-arrow.svg")).pixmap(16, 16);
            button->setIcon(QIcon(arrow.transformed(QTransform().rotate(angle))));
        }
        // Pressing starts the move with the button's tag, and releasing calls PtzRelease; the tag
        // is captured by value for each button.
        connect(button, &QToolButton::pressed, this, [this, tag = b.tag] { PtzPress(tag); });
        connect(button, &QToolButton::released, this, &TOvKtMainForm::PtzRelease);
        pg->addWidget(button, b.row, b.col);
    }
    auto* lblZoom = new QLabel(QString::fromUtf8("变倍"), ptzBox);
    lblZoom->setObjectName("lblZoom");
    lblZoom->setAlignment(Qt::AlignCenter);
    pg->addWidget(lblZoom, 3, 1);
    auto* lblFocus = new QLabel(QString::fromUtf8("聚焦"), ptzBox);
    lblFocus->setObjectName("lblFocus");
    lblFocus->setAlignment(Qt::AlignCenter);
    pg->addWidget(lblFocus, 4, 1);
    auto* lblYTSpeed = new QLabel(QString::fromUtf8("云台速度"), ptzBox);
    lblYTSpeed->setObjectName("lblYTSpeed");
    pg->addWidget(lblYTSpeed, 5, 0, 1, 3);
    strckbrYTSpeed = new QSlider(Qt::Horizontal, ptzBox);
    strckbrYTSpeed->setObjectName("strckbrYTSpeed");
    // Speed runs from 1 to 255 and starts at 40.
    strckbrYTSpeed->setRange(1, 255);
    strckbrYTSpeed->setValue(40);
    strckbrYTSpeed->setToolTip(QString::fromUtf8("云台速度"));
    pg->addWidget(strckbrYTSpeed, 6, 0, 1, 3);
    auto* lblPreset = new QLabel(QString::fromUtf8("预置点: "), ptzBox);
    lblPreset->setObjectName("lblPreset");
    pg->addWidget(lblPreset, 7, 0);
    edtPreset = new QSpinBox(ptzBox);
    edtPreset->setObjectName("edtPreset");
    // The preset range starts at 1 to 255; ApplySysSettings replaces the maximum with the
    // settings' presetMax when the settings loaded.
    edtPreset->setRange(1, 255);
    pg->addWidget(edtPreset, 7, 1, 1, 2);
    auto* btnPresetCall = new QPushButton(QString::fromUtf8("调用"), ptzBox);
    btnPresetCall->setObjectName("btnPresetCall");
    auto* btnPresetSet = new QPushButton(QString::fromUtf8("设置"), ptzBox);
    btnPresetSet->setObjectName("btnPresetSet");
    pg->addWidget(btnPresetCall, 8, 0, 1, 2);
    pg->addWidget(btnPresetSet, 8, 2);
    connect(btnPresetCall, &QPushButton::clicked, this, [this] { PtzPreset(kPtzTagPresetCall); });
    connect(btnPresetSet, &QPushButton::clicked, this, [this] { PtzPreset(kPtzTagPresetSet); });
    ptzBox->hide();
    return ptzBox;
}

// tmr1 refreshes the tree and pane titles every 2 s, and tmrStall checks panes every 500 ms;
// tmrDecoderCtrl gets its 300 ms interval and handler here but is not started.
void TOvKtMainForm::BuildTimers() {
    connect(&tmr1, &QTimer::timeout, this, &TOvKtMainForm::tmr1Timer);
    tmr1.start(2000);
    connect(&tmrStall, &QTimer::timeout, this, &TOvKtMainForm::MarkStalledPanes);
    tmrStall.start(500);
    tmrDecoderCtrl.setInterval(300);
    connect(&tmrDecoderCtrl, &QTimer::timeout, this, &TOvKtMainForm::tmrDecoderCtrlTimer);
}

// What the panes' buttons need of the window.
void TOvKtMainForm::SetPaneHooks() {
    // Hooks the pane manager calls back into the window, for pictures, sound and recording
    // failures, talk texts, pane changes and the pane menu.
    m_mgr.ShowPicture = [this](const QString& path) { ShowPicture(path); };
    m_mgr.SoundFailed = [this] { return SoundFailed(); };
    m_mgr.RecordFailed = [this](const QString& reason) { RecordFailed(reason); };
    m_mgr.TalkText = [this](int text) { return Q(m_texts.Other(text)); };
    // The new current pane's camera is selected in the tree when the pane has a channel; the cast
    // takes every pane channel to be a CChannelP2p. The PTZ panel is updated even when pane is
    // null.
    m_mgr.OnCurPaneChanged = [this](TDisWindow* pane, TDisWindow*) {
        if (pane && pane->Channel()) {
            auto* channel = static_cast<CChannelP2p*>(pane->Channel());
            if (QTreeWidgetItem* node = FindDeviceNode(channel->Uid())) tvDevice->setCurrentItem(node);
        }
        UpdatePtzPanel(pane);
    };
    m_mgr.OnPaneContextMenu = [this](TDisWindow* pane, bool) {
        // The pane under the mouse becomes current first, so the menu's actions apply to it.
        m_mgr.SelectPane(pane);
        pmWndContext->popup(QCursor::pos());
        return false;
    };
}

// m_treeChanged folds any number of tree changes into at most one repaint per 2 s tick.
void TOvKtMainForm::tmr1Timer() {
    if (m_treeChanged) {
        m_treeChanged = false;
        tvDevice->viewport()->update();
    }
    // Titles are refreshed only for channels that are open and shown in a pane.
    for (auto& [uid, channel] : m_channels) {
        if (channel && channel->IsOpen() && channel->Window()) ShowChannelTitle(*channel);
    }
}

bool TOvKtMainForm::FormCreate() {
    // Store messages are shown in a modal information box owned by this window.
    dbfile::SetMessageHandler(
        [this](const std::string& text) { QMessageBox::information(this, QString(), Q(text)); });
    // A store that cannot open ends start-up with false before any link or pane is set up.
    if (!m_devices.Open()) {
        // Only this process ends: other programs of the same name are left alone.
        if (m_helper) m_helper->ReleaseInstance();
        return false;
    }
    // Hebrew reads right to left: the window's layouts are mirrored (the device
    // tree goes left of the panes); the pane grid and its pictures are not.
    QGuiApplication::setLayoutDirection(KtClient::LangId() == KtClient::kLangHebrew ? Qt::RightToLeft
                                                                                    : Qt::LeftToRight);
    // The pane grid stays left to right even when the rest of the window is mirrored.
    pnlVideoWnd->setLayoutDirection(Qt::LeftToRight);
    Localise();
    setWindowTitle(windowTitle() + QString("  Build: %1").arg(__DATE__));
    ApplySysSettings();
    // Released again in closeEvent.
    m_screenSaver.Inhibit();
    SetUpPanes();

    // The link settings come from m_sys, so ApplySysSettings must run before this point; the
    // server pins and tickets are kept in the user's data folder.
    tagLinkSettings link;
    link.servers = m_sys.p2pServers;
    link.serverPinFile = KtClient::GetUserDataDir() + "server-pins";
    link.ticketFile = KtClient::GetUserDataDir() + "tickets";
    link.lanBroadcast = m_sys.lanBroadcast;
    link.lanPort = uint16_t(m_sys.lanPort);
    link.lanFirstUse = m_sys.lanFirstUse;
    link.localAddrs = m_sys.localAddrs;
    // The adapter is registered before Start, so it is in place for whatever the sessions report
    // once started.
    m_sessions.AddObserver(m_adapter.get());
    m_sessions.Start(link);
    LoadDeviceTree();
    return true;
}

void TOvKtMainForm::SetUpPanes() {
    // All 16 panes exist from the start whatever the saved layout; RestoreLayout only chooses how
    // many are shown.
    m_mgr.CreatePanes(pnlVideoWnd, 16, QColor(Qt::yellow));
    for (int i = 0; i < 16; ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        pane->EnableButtons(false);
        pane->SetButtonHints(Q(m_texts.Other(kOtherSnapshotHint)), Q(m_texts.Other(kOtherSoundHint)));
        pane->SetRecordHint(Q(m_texts.Other(kOtherRecordHint)));
        pane->btnTalk()->setToolTip(Q(m_texts.Other(kOtherTalkHint)));
        pane->SetSoundImage(4);
        pane->SetTitle(QString());
        // A drag is accepted only when it carries the tree's format and the tree has a current
        // item; the drop opens that item's sub stream in the pane.
        pane->OnDragOver = [this](TDisWindow*, const QMimeData* mime) {
            return mime->hasFormat(kTreeMime) && tvDevice->currentItem();
        };
        pane->OnDragDrop = [this](TDisWindow* pane, const QMimeData* mime) {
            if (mime->hasFormat(kTreeMime)) OpenInPane(pane, kSubStream);
        };
    }
}

// Keyed texts replace the built-in ones only when the language file has them, looked up mostly by
// each widget's object name; the message and other-text defaults are set either way.
void TOvKtMainForm::Localise() {
    const std::string path = KtClient::GetLangDir() + "client.xml";
    m_texts.Load(path, "MainForm", true);
    if (m_texts.HasKeyed()) {
        setWindowTitle(Q(m_texts.Value("MainForm")));
        static_cast<QGroupBox*>(rzgrpbxDevice)->setTitle(Q(m_texts.Value("rzgrpbxDevice")));
        static_cast<QGroupBox*>(pnlPTZ)->setTitle(Q(m_texts.Value("pnlPTZ")));
        for (QPushButton* b : {btnSrchAdd, btnAdd, btnCloseAll})
            b->setText(Q(m_texts.Value(S(b->objectName()))));
        for (const char* name : {"btnUp", "btnRight", "btnDown", "btnLeft", "btnZoomDec", "btnZoomAdd",
                                 "btnFocusDec", "btnFocusAdd"}) {
            if (auto* w = findChild<QWidget*>(name)) w->setToolTip(Q(m_texts.Hint(name)));
        }
        for (const char* name : {"lblYTSpeed", "lblZoom", "lblFocus", "lblPreset"}) {
            if (auto* l = findChild<QLabel*>(name)) l->setText(Q(m_texts.Value(name)));
        }
        for (const char* name : {"btnPresetCall", "btnPresetSet"}) {
            if (auto* b = findChild<QPushButton*>(name)) b->setText(Q(m_texts.Value(name)));
        }
        // Copies the label's text as localised by the loop above, so it must come after it; the
        // label is created in BuildPtzBox.
        strckbrYTSpeed->setToolTip(findChild<QLabel*>("lblYTSpeed")->text());
        for (QMenu* menu : {pmDevice, pmWndContext}) {
            for (QAction* a : menu->actions()) {
                const std::string name = S(a->objectName());
                // Separators, unnamed actions, mniWeb1 and mniAdd keep their texts; mniAdd takes
                // the add button's text just after, so the two always match.
                if (a->isSeparator() || name == "mniWeb1" || name == "mniAdd" || name.empty()) continue;
                a->setText(Q(m_texts.Value(name)));
            }
        }
        mniAdd->setText(btnAdd->text());
    }
    m_texts.DefaultMsgs(MainFormMsgTexts());
    m_texts.DefaultOthers(MainFormOtherTexts());
    QApplication::setApplicationDisplayName(QString());
}

// QUELIX_MICROPHONE, when set, overrides the settings' microphone. When the settings did not load,
// everything after the talk options keeps its defaults.
void TOvKtMainForm::ApplySysSettings() {
    m_sys = LoadSysSettings(KtClient::GetSysSettingsPath());
    // The microphone talk-back uses: the settings' (the system's default when
    // unnamed), or QUELIX_MICROPHONE's (a capture device, or "file:PATH.wav"
    // spoken as if into it).
    m_mgr.microphone = m_sys.microphone;
    if (const char* mic = getenv("QUELIX_MICROPHONE")) m_mgr.microphone = mic;
    m_mgr.talkWhileHeld = m_sys.talkWhileHeld;
    if (!m_sys.loaded) return;
    SetLatency(m_sys.lowDelay ? kLatencyLow : kLatencySmooth);
    edtPreset->setMaximum(m_sys.presetMax);
    if (m_sys.hasDefUser) KtClient::DefaultUser() = m_sys.defUser;
    if (m_sys.hasDefPass) KtClient::DefaultPassword() = m_sys.defPass;
    mniShareCode->setVisible(m_sys.shareVisible);
    mniN4->setVisible(m_sys.shareVisible);
}

// Worked example: with 10 loaded texts and 14 built-in ones, index 12 gives the built-in text 12,
// and index 20 falls through to m_texts.Msg(20).
QString TOvKtMainForm::MsgText(int index) const {
    // A language file older than the client lacks the newer texts: the built-in one stands in.
    const auto& loaded = m_texts.Msgs();
    const auto& builtIn = MainFormMsgTexts();
    if (index < int(loaded.size())) return Q(loaded[size_t(index)]);
    return Q(index < int(builtIn.size()) ? builtIn[size_t(index)] : m_texts.Msg(index));
}

void TOvKtMainForm::ReportStoreError(const std::string& text) {
    // Queued: a box opened inside a show or hand-over handler would run its event loop there.
    QTimer::singleShot(0, this, [this, text = QString::fromStdString(text)] {
        QMessageBox::warning(this, QString(), text);
    });
}

// The viewer's texts load on the first show only; the layout is restored once, and only with the
// store open.
void TOvKtMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (!m_picSeeLocalised) {
        m_picSeeLocalised = true;
        m_picSee->LoadTexts(KtClient::GetLangDir() + "client.xml");
    }
    // Once per window: hiding and showing it again (full screen) keeps the grid as it is.
    if (m_bShownOnce || !m_devices.IsOpen()) return;
    m_bShownOnce = true;
    RestoreLayout();
    // Posted, so the relayout and the opening of a link passed at start-up run after the show has
    // finished.
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_AFTER_SHOW)));
}

// The pane layout and the pacing the window had when it was closed last.
void TOvKtMainForm::RestoreLayout() {
    const char* what = "reading the pane layout";
    // Defaults: 4 panes per page, pane 0 current and the link's present pacing. The reads run in
    // order and stop at the first failure, and tray_resident is read only when all three succeed.
    int num = 4, cur = 0, latency = m_sessions.LatencyMode();
    if (m_devices.GetSetting("wnd_num", num, what) && m_devices.GetSetting("wnd_cur", cur, what) &&
        m_devices.GetSetting("live_mode", latency, what)) {
        SetLatency(latency == kLatencyLow ? kLatencyLow : kLatencySmooth);
        // A store that failed above is reported once, not again here.
        int tray = 0;
        if (m_devices.GetSetting("tray_resident", tray, what)) mniTray->setChecked(tray != 0);
    }
    // Worked example: num 20 gives 16 panes with pane 0 current; num 9 with cur 12 gives 9 with
    // pane 8; num 0 gives 1 pane with pane 0.
    if (16 < num) {
        m_mgr.SetState(16, 0, 0);
    } else {
        m_mgr.SetState(std::max(num, 1), std::clamp(cur, 0, std::max(num - 1, 0)), 0);
    }
}

bool TOvKtMainForm::event(QEvent* e) {
    // The posted device events are handled here, on the window's thread.
    switch (int(e->type())) {
        case WM_DEV_STATE:
            OnDevState(static_cast<CDevEvent*>(e)->uid, static_cast<CDevEvent*>(e)->value);
            return true;
        case WM_DEV_ERROR:
            OnDevError(static_cast<CDevEvent*>(e)->uid, static_cast<CDevEvent*>(e)->value);
            return true;
        case WM_DEV_MSG: {
            auto* ev = static_cast<CDevEvent*>(e);
            // Event notifications go only to OnCameraEvent; other replies go to the configuration
            // and download dialogs whose camera matches, and both get the reply when both match.
            if (uint32_t(ev->msg.type) == ioctrl::IOCTRL_EVENT_NOTIFY) {
                OnCameraEvent(ev->uid, ev->msg.data.data(), ev->msg.length);
                return true;
            }
            if (m_config && SameUid(m_config->Uid(), ev->uid)) {
                m_config->OnDevMsg(ev->msg.type, ev->msg.data.data(), ev->msg.length);
            }
            if (m_download && SameUid(m_download->Uid(), ev->uid)) {
                m_download->OnDevMsg(ev->msg.type, ev->msg.data.data(), ev->msg.length);
            }
            return true;
        }
        case WM_DEV_KEY:
            OnDevKey(static_cast<CDevEvent*>(e)->uid, static_cast<CDevEvent*>(e)->msg.data);
            return true;
        case WM_AFTER_SHOW:
            m_mgr.Relayout();
            // The start-up link is trimmed, then opened after the first relayout.
            if (!m_link.empty()) OpenShareCode(KtClient::TrimLink(m_link), true);
            return true;
        default: break;
    }
    return QMainWindow::event(e);
}

void TOvKtMainForm::changeEvent(QEvent* e) {
    // Regaining activation re-lays and refreshes the panes.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_mgr.Relayout();
        RefreshPanes();
    }
    QMainWindow::changeEvent(e);
}

bool TOvKtMainForm::eventFilter(QObject* watched, QEvent* e) {
    // Resizes are not consumed: they re-lay the panes and still reach the base filter.
    if ((watched == pnlPreview || watched == pnlVideoWnd) && e->type() == QEvent::Resize) m_mgr.Relayout();
    // Closing the full-screen window (Alt+F4 under a window manager) leaves full screen.
    if (watched == m_fullScreenHost && e->type() == QEvent::Close) {
        e->ignore();
        if (m_mgr.FullScreen()) ToggleFullScreen();
        return true;
    }
    // Key releases on the video panel or the full-screen host reach this window's key handling and
    // are consumed there.
    if ((watched == pnlVideoWnd || watched == m_fullScreenHost) && e->type() == QEvent::KeyRelease) {
        keyReleaseEvent(static_cast<QKeyEvent*>(e));
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

void TOvKtMainForm::keyReleaseEvent(QKeyEvent* e) {
    // Escape closes the topmost of these in turn: the configuration dialog, then the download
    // dialog, then full screen; F11 toggles full screen at any time.
    if (e->key() == Qt::Key_Escape && m_config && m_config->isVisible()) {
        m_config->close();
        return;
    }
    if (e->key() == Qt::Key_Escape && m_download && m_download->isVisible()) {
        m_download->close();
        return;
    }
    if (e->key() == Qt::Key_Escape && m_mgr.FullScreen()) {
        ToggleFullScreen();
        return;
    }
    if (e->key() == Qt::Key_F11) {
        ToggleFullScreen();
        return;
    }
    QMainWindow::keyReleaseEvent(e);
}

void TOvKtMainForm::closeEvent(QCloseEvent* e) {
    // Going to the tray keeps the window running, without the exit question.
    if (GoToTray()) {
        e->ignore();
        return;
    }
    if (ConfirmExit && !ConfirmExit()) {
        e->ignore();
        return;
    }
    if (m_mgr.FullScreen()) ToggleFullScreen();
    if (m_devices.IsOpen()) {
        // Saves wnd_first, wnd_cur and wnd_num; RestoreLayout reads wnd_num and wnd_cur back, and
        // live_mode and tray_resident are not written here.
        const std::pair<const char*, int> layout[] = {{"wnd_first", m_mgr.FirstPane()},
                                                      {"wnd_cur", m_mgr.CurPane()},
                                                      {"wnd_num", m_mgr.PanesPerPage()}};
        for (const auto& [key, value] : layout) {
            if (!m_devices.SetSetting(key, value)) break;  // one report is enough
        }
    }
    // Afterwards the screen saver is released, the player closed, recordings stopped, the sessions
    // stopped, the store closed and the instance released, in that order.
    m_screenSaver.Release();
    if (m_player) m_player->close();
    // Recordings are finalised before the link stops.
    for (auto& [uid, channel] : m_channels) {
        if (channel && channel->Recording()) StopRecording(*channel);
    }
    m_sessions.RemoveObserver(m_adapter.get());
    m_sessions.Stop();
    m_devices.Close();
    if (m_helper) m_helper->ReleaseInstance();
    e->accept();
}
