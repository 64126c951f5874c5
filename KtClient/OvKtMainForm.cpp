// The main window.
#include "OvKtMainForm.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QDragMoveEvent>
#include <QScreen>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>

#include "AppEnv.h"
#include "AppHelper.h"
#include "Config.h"
#include "CppSQLite3.h"
#include "DeviceDialogs.h"
#include "DisWindow.h"
#include "LanSearch.h"
#include "MediaDownload.h"
#include "PicSee.h"
#include "ShareCode.h"
#include "iotc/iotc_api.h"

namespace {

// Every drag from the device tree carries this format. Panes test for it to know that a drag came
// from the tree.
const char kTreeMime[] = "application/x-quelix-tree-node";

// Tells a node's in-place rename apart from every other change of its text.
class CRenameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // True only while an editor commit is inside setModelData. The base call writes the text and
    // raises itemChanged during that call, so the window's handler can tell a rename from icon or
    // record updates.
    bool renaming = false;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // setModelData is const, so the flag is changed through a cast. The flag is cleared again
        // once the base call returns.
        auto* self = const_cast<CRenameDelegate*>(this);
        self->renaming = true;
        QStyledItemDelegate::setModelData(editor, model, index);
        self->renaming = false;
    }
};

// The device tree: a drag carries the selected node to a pane or to another
// place in the tree; what a drop means is the window's business.
class CDeviceTree : public QTreeWidget {
public:
    explicit CDeviceTree(QWidget* parent) : QTreeWidget(parent), Renames(new CRenameDelegate(this)) {
        setItemDelegate(Renames);
    }
    std::function<bool(QTreeWidgetItem* target)> AcceptDrop;
    std::function<void(QTreeWidgetItem* target)> Drop;
    CRenameDelegate* const Renames;

protected:
    // Only the presence of the format matters; the byte "1" is a placeholder payload.
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
        QMimeData* mime = QTreeWidget::mimeData(items);
        if (mime) mime->setData(kTreeMime, QByteArray("1"));
        return mime;
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        QTreeWidgetItem* target = itemAt(e->position().toPoint());
        // Drags from other sources are ignored, as are targets that the window's AcceptDrop
        // refuses.
        if (e->source() == this && AcceptDrop && AcceptDrop(target)) {
            e->acceptProposedAction();
        } else {
            e->ignore();
        }
    }
    void dropEvent(QDropEvent* e) override {
        // Never Qt's own move: the window moves the node and stores the change.
        if (e->source() == this && Drop) Drop(itemAt(e->position().toPoint()));
        // The drop is accepted with IgnoreAction, so the view does not also remove or move the
        // item itself after Drop has moved it.
        e->setDropAction(Qt::IgnoreAction);
        e->accept();
    }
};

QIcon TreeIcon(int image) {
    static const char* const kFiles[] = {"device-offline.svg", "device-error.svg", "device-online.svg", "group.svg"};
    // Image numbers are 0 offline, 1 error, 2 online and 3 group. Values out of range are clamped,
    // so -1 shows offline and 7 shows group.
    return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/" + kFiles[std::clamp(image, 0, 3)]));
}

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Records carried by tree nodes: the store's bytes of a tbDevice or a tbGroup,
// told apart by their size (the two records differ in size).
bool IsDevice(const QTreeWidgetItem* item) {
    if (!item) return false;
    const QByteArray b = item->data(0, TOvKtMainForm::kRecordRole).toByteArray();
    return b.size() == int(sizeof(tbDevice));
}
tbDevice DeviceOf(const QTreeWidgetItem* item) {
    tbDevice d;
    const QByteArray b = item->data(0, TOvKtMainForm::kRecordRole).toByteArray();
    // When the size does not match, nothing is copied into d.
    if (b.size() == int(sizeof(d))) std::memcpy(&d, b.constData(), sizeof(d));
    return d;
}
tbGroup GroupOf(const QTreeWidgetItem* item) {
    tbGroup g;
    const QByteArray b = item->data(0, TOvKtMainForm::kRecordRole).toByteArray();
    if (b.size() == int(sizeof(g))) std::memcpy(&g, b.constData(), sizeof(g));
    return g;
}
template <typename T>
void SetRecord(QTreeWidgetItem* item, const T& record) {
    // The record is stored as its raw bytes, so it round-trips through memcpy only as long as the
    // struct stays trivially copyable.
    item->setData(0, TOvKtMainForm::kRecordRole,
                  QByteArray(reinterpret_cast<const char*>(&record), int(sizeof(record))));
}
// The image number is stored beside the icon so later code can read a node's state; for example,
// ShowDeviceMenu treats 2 as online.
int ImageOf(const QTreeWidgetItem* item) { return item->data(0, Qt::UserRole + 2).toInt(); }
void SetImage(QTreeWidgetItem* item, int image) {
    item->setData(0, Qt::UserRole + 2, image);
    item->setIcon(0, TreeIcon(image));
}

// Vendor rows of the new-firmware test.
bool NewFirmware(const ioctrl::tagDevInfo& info) {
    // atoll reads only leading digits, so a version with none parses as 0 and passes no row.
    if (!info.IsValid()) return false;
    const long long version = std::atoll(info.version.c_str());
    const std::pair<const char*, long long> rows[] = {
        {"qvok", 20180905000000LL}, {"HNRW", 20181112160000LL}, {"PJEX", 20181113000000LL}};
    for (auto [vendor, after] : rows) {
        // The four vendor characters are packed with the first character in the lowest byte. A
        // device passes when its vendor matches a row and its version is strictly greater than
        // that row's bound.
        const uint32_t code = uint32_t(uint8_t(vendor[0])) | (uint32_t(uint8_t(vendor[1])) << 8) |
                              (uint32_t(uint8_t(vendor[2])) << 16) | (uint32_t(uint8_t(vendor[3])) << 24);
        if (info.vendor == code && version > after) return true;
    }
    return false;
}

bool SameUid(const std::string& a, const std::string& b) {
    // UIDs match regardless of case.
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// A device node's text: the name, or the UID for a device without one.
QString NodeText(const tbDevice& d) {
    const char* text = d.desc[0] ? d.desc : d.p2pid;
    const size_t size = d.desc[0] ? sizeof(d.desc) : sizeof(d.p2pid);
    // strnlen stops at the field's size, so a field filled without a terminator is still read
    // within bounds.
    return QString::fromUtf8(text, qsizetype(strnlen(text, size)));
}

// Every stored text field is trimmed and then cut by CutUtf8 to 31 before CopyField writes it.
std::string Trim31(const QString& text) { return KtClient::CutUtf8(S(text.trimmed()), 31); }

int ParseShareCodeText(const QString& text, char* user, char* pass, char* uid, char* name) {
    // The UTF-8 bytes are held in a local for the whole call. The return value is the number of
    // fields parsed; callers want 4, or more than 2.
    const QByteArray bytes = text.toUtf8();
    return KtClient::ParseShareCode(bytes.constData(), user, pass, uid, name);
}

}  // namespace

void CMyOnMessage::OnDeviceState(const std::string& uid, int online) {
    // Network callbacks are not handled here. They are posted as events and handled by event() on
    // the window's thread.
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_STATE, uid, online));
}
void CMyOnMessage::OnDeviceError(const std::string& uid, int status) {
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_ERROR, uid, status));
}
void CMyOnMessage::OnDeviceKey(const std::string& uid, const std::string& fingerprint) {
    // The fingerprint travels as the message's bytes, with type 0.
    tagMsgData msg{0, std::vector<uint8_t>(fingerprint.begin(), fingerprint.end()), int(fingerprint.size())};
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_KEY, uid, 0, std::move(msg)));
}
void CMyOnMessage::OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) {
    // The bytes are copied into a vector, so the event owns them after the callback returns.
    tagMsgData msg{type, std::vector<uint8_t>(data, data + length), length};
    QCoreApplication::postEvent(m_window, new CDevEvent(WM_DEV_MSG, uid, 0, std::move(msg)));
}

TOvKtMainForm::TOvKtMainForm(CAppHelper* helper, const std::string& link) : m_helper(helper), m_link(link) {
    setObjectName("OvKtMainForm");
    setWindowTitle("Quelix Explorer");
    m_adapter = std::make_unique<CMyOnMessage>(this);
    BuildUi();
    const KtClient::FontChoice font = KtClient::SetFontCharset(KtClient::LangId());
    if (!font.family.empty()) {
        QFont f = this->font();
        // The chosen family is put first and the current family is kept after it as a fallback.
        f.setFamilies({QString::fromStdString(font.family), f.family()});
        setFont(f);
    }
    KtClient::LoadLangId();
    m_picSee = new TPicSee(this);
    // These static pane hooks point into this window. The destructor clears them so panes never
    // call into a destroyed window.
    TDisWindow::ShowPicture() = [this](const QString& path) {
        m_picSee->ShowFile(4, path);
        m_picSee->exec();
    };
    // The warning box appears only once per window, but the text is returned on every failure.
    TDisWindow::SoundFailed() = [this] {
        const QString text = Q(m_texts.Other(kOtherNoSound));
        if (!m_toldNoSound) {
            m_toldNoSound = true;
            QMessageBox::warning(this, QString(), text);
        }
        return text;
    };
    TDisWindow::RecordFailed() = [this](const QString& reason) {
        const QString text = Q(m_texts.Other(kOtherRecordStopped)).arg(reason);
        // singleShot(0) shows the box later from the event loop rather than inside the caller.
        QTimer::singleShot(0, this, [this, text] { QMessageBox::warning(this, QString(), text); });
    };
    // Any answer other than No confirms the exit.
    ConfirmExit = [this] {
        return QMessageBox::question(this, QString(), Q(m_texts.Msg(0)), QMessageBox::Yes | QMessageBox::No) !=
               QMessageBox::No;
    };
}

TOvKtMainForm::~TOvKtMainForm() {
    // The panes go back where the pane manager expects to destroy them.
    if (m_mgr.FullScreen()) ToggleFullScreen();
    // The full-screen host has no parent, so nothing else deletes it.
    delete m_fullScreenHost;
    TDisWindow::ShowPicture() = nullptr;
    TDisWindow::SoundFailed() = nullptr;
    TDisWindow::RecordFailed() = nullptr;
    // The sink is detached before the network instance goes, so no callback reaches the adapter
    // during teardown.
    CTutkNet::getInstance()->setMessageSink(nullptr);
    CTutkNet::deleteInstance();
    // Open channels are closed before the channel map is released.
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (m_mgr.GetPane(i)->Channel()) m_mgr.GetPane(i)->Channel()->Close();
    }
    m_channels.clear();
}

void TOvKtMainForm::BuildUi() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* h = new QHBoxLayout(central);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    pnlPreview = new QWidget(central);
    pnlPreview->setObjectName("pnlPreview");
    // Resizes of both panels reach eventFilter, which relayouts the pane grid.
    pnlPreview->installEventFilter(this);
    auto* pv = new QVBoxLayout(pnlPreview);
    pv->setContentsMargins(0, 0, 0, 0);
    pnlVideoWnd = new QWidget(pnlPreview);
    pnlVideoWnd->setObjectName("pnlVideoWnd");
    // A native window of its own: full screen moves it, panes and all, between windows.
    pnlVideoWnd->setAttribute(Qt::WA_NativeWindow);
    pnlVideoWnd->setAutoFillBackground(true);
    QPalette pal = pnlVideoWnd->palette();
    pal.setColor(QPalette::Window, QColor(0x40, 0x40, 0x40));
    pnlVideoWnd->setPalette(pal);
    pnlVideoWnd->installEventFilter(this);
    pv->addWidget(pnlVideoWnd);
    h->addWidget(pnlPreview, 1);

    auto* bar = new QWidget(central);
    bar->setObjectName("RzGroupBar1");
    bar->setFixedWidth(226);
    auto* bv = new QVBoxLayout(bar);
    bv->setContentsMargins(0, 0, 0, 0);
    auto* devBox = new QGroupBox(QString::fromUtf8("摄像机列表"), bar);
    devBox->setObjectName("rzgrpbxDevice");
    rzgrpbxDevice = devBox;
    auto* dv = new QVBoxLayout(devBox);
    auto* tree = new CDeviceTree(devBox);
    tvDevice = tree;
    tvDevice->setObjectName("tvDevice");
    tvDevice->setHeaderHidden(true);
    tvDevice->setIndentation(35);
    tvDevice->setIconSize(QSize(32, 32));
    tvDevice->setDragEnabled(true);
    tvDevice->setAcceptDrops(true);
    tvDevice->setDragDropMode(QAbstractItemView::DragDrop);
    // A drop is allowed only when a device node is selected and the pointer is over a different
    // node.
    tree->AcceptDrop = [this](QTreeWidgetItem* target) {
        QTreeWidgetItem* selected = tvDevice->currentItem();
        return target && selected && target != selected && IsDevice(selected);
    };
    tree->Drop = [this](QTreeWidgetItem* target) { MoveDeviceTo(tvDevice->currentItem(), target); };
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
    bv->addWidget(devBox, 1);

    auto* ptzBox = new QGroupBox(QString::fromUtf8("云台控制"), bar);
    ptzBox->setObjectName("pnlPTZ");
    pnlPTZ = ptzBox;
    auto* pg = new QGridLayout(ptzBox);
    // tag is the PTZ command sent while the button is held; row and col place the button in the
    // grid.
    struct Btn {
        const char* name;
        const char* hint;
        int tag, row, col;
    } buttons[] = {{"btnUp", "云台向上", 1, 0, 1},      {"btnLeft", "云台向左", 7, 1, 0},
                   {"btnRight", "云台向右", 3, 1, 2},   {"btnDown", "云台向下", 5, 2, 1},
                   {"btnZoomAdd", "变倍大", 14, 3, 2},  {"btnZoomDec", "变倍小", 15, 3, 0},
                   {"btnFocusAdd", "聚焦远", 16, 4, 2}, {"btnFocusDec", "聚焦近", 17, 4, 0}};
    for (const Btn& b : buttons) {
        auto* button = new QToolButton(ptzBox);
        button->setObjectName(b.name);
        button->setToolTip(QString::fromUtf8(b.hint));
        button->setProperty("ptzTag", b.tag);
        // Tags 14 and 16 show "+", 15 and 17 show "-", and the arrow buttons show no text.
        button->setText(b.tag == 14 || b.tag == 16 ? "+" : b.tag == 15 || b.tag == 17 ? "-" : "");
        if (b.tag <= 7) {
            // The arrow image is rotated by tag: 1 → 0°, 3 → 90°, 5 → 180°, 7 → 270°.
            const int angle = b.tag == 1 ? 0 : b.tag == 3 ? 90 : b.tag == 5 ? 180 : 270;
            QPixmap arrow = QIcon(Q(RbUtility::GetAppDir() + "icons/ptz-arrow.svg")).pixmap(16, 16);
            button->setIcon(QIcon(arrow.transformed(QTransform().rotate(angle))));
        }
        // Pressing a button sends its command and starts the repeat timer; releasing it stops the
        // timer and sends the stop command.
        connect(button, &QToolButton::pressed, this, [this, tag = b.tag] { PtzPress(tag); });
        connect(button, &QToolButton::released, this, [this] { PtzRelease(); });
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
    // The slider value is the speed argument of every move command, from 1 to 255, starting at 40.
    strckbrYTSpeed->setRange(1, 255);
    strckbrYTSpeed->setValue(40);
    strckbrYTSpeed->setToolTip(QString::fromUtf8("云台速度"));
    pg->addWidget(strckbrYTSpeed, 6, 0, 1, 3);
    auto* lblPreset = new QLabel(QString::fromUtf8("预置点: "), ptzBox);
    lblPreset->setObjectName("lblPreset");
    pg->addWidget(lblPreset, 7, 0);
    edtPreset = new QSpinBox(ptzBox);
    edtPreset->setObjectName("edtPreset");
    // ApplySysSettings replaces this maximum with presetMax.
    edtPreset->setRange(1, 255);
    pg->addWidget(edtPreset, 7, 1, 1, 2);
    auto* btnPresetCall = new QPushButton(QString::fromUtf8("调用"), ptzBox);
    btnPresetCall->setObjectName("btnPresetCall");
    auto* btnPresetSet = new QPushButton(QString::fromUtf8("设置"), ptzBox);
    btnPresetSet->setObjectName("btnPresetSet");
    pg->addWidget(btnPresetCall, 8, 0, 1, 2);
    pg->addWidget(btnPresetSet, 8, 2);
    // Command 35 recalls and 33 stores the preset number in the spin box. Either is sent only when
    // the current pane has an open channel.
    auto preset = [this](int cmd) {
        TDisWindow* pane = m_mgr.GetCurPane();
        if (pane && pane->Channel() && pane->Channel()->IsOpen())
            pane->Channel()->Ptz()->PtzControl(uint8_t(cmd), edtPreset->value(), -1, -1);
    };
    connect(btnPresetCall, &QPushButton::clicked, this, [preset] { preset(35); });
    connect(btnPresetSet, &QPushButton::clicked, this, [preset] { preset(33); });
    // The PTZ box stays hidden until UpdatePtzPanel finds a camera that reports PTZ.
    ptzBox->hide();
    bv->addWidget(ptzBox);
    h->addWidget(bar);

    // Device menu.
    pmDevice = new QMenu(this);
    pmDevice->setObjectName("pmDevice");
    // Localise looks up each item's text by the object name set here.
    auto action = [this](QMenu* menu, const char* name, const char* text) {
        QAction* a = menu->addAction(QString::fromUtf8(text));
        a->setObjectName(name);
        return a;
    };
    mniOpenS = action(pmDevice, "mniOpenS", "开启视频(子码流)");
    pmDevice->setDefaultAction(mniOpenS);
    mniOpenM = action(pmDevice, "mniOpenM", "开启视频(主码流)");
    mniClose = action(pmDevice, "mniClose", "关闭视频");
    pmDevice->addSeparator()->setObjectName("mniN3");
    mniAddGroup = action(pmDevice, "mniAddGroup", "添加分组");
    mniAdd = action(pmDevice, "mniAdd", "添加摄像机");
    mniEdit = action(pmDevice, "mniEdit", "编辑");
    mniDel = action(pmDevice, "mniDel", "删除");
    pmDevice->addSeparator()->setObjectName("mniN7");
    mniConfig = action(pmDevice, "mniConfig", "配置");
    mniWeb1 = action(pmDevice, "mniWeb1", "Web");
    // The Web item stays hidden until ShowDeviceMenu finds a LAN session.
    mniWeb1->setVisible(false);
    mniDownload = action(pmDevice, "mniDownload", "视频下载");
    mniN4 = pmDevice->addSeparator();
    mniN4->setObjectName("mniN4");
    mniShareCode = action(pmDevice, "mniShareCode", "复制分享码");

    pmWndContext = new QMenu(this);
    pmWndContext->setObjectName("pmWndContext");
    mniHideTitle = action(pmWndContext, "mniHideTitle", "隐藏标题栏");
    mniHideTitle->setCheckable(true);
    mniFullScrn = action(pmWndContext, "mniFullScrn", "全屏");
    mniFullScrn->setCheckable(true);
    mniFullScrn->setShortcut(Qt::Key_F11);
    pmWndContext->addSeparator()->setObjectName("mniN1");
    auto* layouts = new QActionGroup(pmWndContext);
    // Each layout item stores its pane count and passes it to SetPaneCount.
    for (int n : {4, 6, 7, 9, 10, 13, 16}) {
        QAction* a = action(pmWndContext, S(QString("mniWnd%1").arg(n)).c_str(), "");
        a->setText(QString::fromUtf8("%1画面").arg(n));
        a->setCheckable(true);
        a->setData(n);
        layouts->addAction(a);
        connect(a, &QAction::triggered, this, [this, n] { m_mgr.SetPaneCount(n, -1); });
    }
    // The menu marks the layout shown (none for counts the menu does not offer).
    connect(pmWndContext, &QMenu::aboutToShow, this, [this, layouts] {
        // Exclusivity is turned off while the marks are set, so every item can be left unchecked.
        // For example, a stored count of 2 matches no item.
        layouts->setExclusive(false);
        for (QAction* a : layouts->actions()) a->setChecked(a->data().toInt() == m_mgr.PanesPerPage());
        layouts->setExclusive(true);
    });
    // Live pacing: smooth against network jitter, or the picture as soon as it is decoded.
    pmWndContext->addSeparator()->setObjectName("mniN5");
    auto* pacing = new QActionGroup(pmWndContext);
    mniSmooth = action(pmWndContext, "mniSmooth", "流畅");
    mniLowDelay = action(pmWndContext, "mniLowDelay", "低延时");
    for (QAction* a : {mniSmooth, mniLowDelay}) {
        a->setCheckable(true);
        pacing->addAction(a);
    }
    connect(mniSmooth, &QAction::triggered, this, [this] { ChooseLatency(kLatencySmooth); });
    connect(mniLowDelay, &QAction::triggered, this, [this] { ChooseLatency(kLatencyLow); });
    // Recording of the selected pane's live stream (as the pane's record button).
    mniRecord = action(pmWndContext, "mniRecord", "录像");
    mniRecord->setCheckable(true);
    // The record item is rebuilt each time the menu opens. The dynamic_cast disables it for a pane
    // with no P2P channel.
    connect(pmWndContext, &QMenu::aboutToShow, this, [this] {
        TDisWindow* pane = m_mgr.GetCurPane();
        auto* channel = pane ? dynamic_cast<CChannelP2p*>(pane->Channel()) : nullptr;
        mniRecord->setEnabled(channel && channel->IsOpen());
        mniRecord->setChecked(channel && channel->Recording());
    });
    connect(mniRecord, &QAction::triggered, this, [this] {
        if (TDisWindow* pane = m_mgr.GetCurPane()) pane->btnRecClick();
    });
    mniPlayFile = action(pmWndContext, "mniPlayFile", "播放录像...");
    connect(mniPlayFile, &QAction::triggered, this, [this] {
        const QString filter = Q(m_texts.Other(kOtherRecordings)) + " (*.mp4 *.h264 *.h265)";
        const QString path = QFileDialog::getOpenFileName(this, Q(m_texts.Other(kOtherPlayerTitle)),
                                                          Q(KtClient::GetDataDir()), filter);
        if (!path.isEmpty()) PlayFile(path);
    });
    // The picture viewer over the data folder: snapshots and recordings by day.
    mniPictures = action(pmWndContext, "mniPictures", "图片与录像...");
    connect(mniPictures, &QAction::triggered, this, [this] {
        QString chosen;
        // The lambda captures chosen by reference. This holds because exec() is modal and the hook
        // is cleared before chosen goes out of scope.
        m_picSee->PlayRecording = [this, &chosen](const QString& path) {
            chosen = path;
            m_picSee->accept();  // the viewer is modal; the player opens once it is gone
        };
        m_picSee->ShowFolder(Q(KtClient::GetDataDir()));
        m_picSee->exec();
        m_picSee->PlayRecording = nullptr;
        if (!chosen.isEmpty()) PlayFile(chosen);
    });
    pmWndContext->addSeparator()->setObjectName("mniN2");
    mniPgUp = action(pmWndContext, "mniPgUp", "上一页");
    mniPgDown = action(pmWndContext, "mniPgDown", "下一页");

    // The sub-stream item uses the default choice 1; the main-stream item sets 0 only for its own
    // call and then restores 1.
    connect(mniOpenS, &QAction::triggered, this, [this] { OpenInPane(m_mgr.GetCurPane()); });
    connect(mniOpenM, &QAction::triggered, this, [this] {
        m_streamChoice = 0;
        OpenInPane(m_mgr.GetCurPane());
        m_streamChoice = 1;
    });
    connect(btnCloseAll, &QPushButton::clicked, this, [this] { CloseAllPanes(); });
    connect(mniHideTitle, &QAction::triggered, this, [this](bool checked) {
        // Hides or shows the title bar of all 16 panes, not only the visible ones.
        for (int i = 0; i < m_mgr.PaneCount(); ++i) m_mgr.GetPane(i)->findChild<QWidget*>("pnlTitle")->setVisible(!checked);
    });
    connect(mniFullScrn, &QAction::triggered, this, [this] { ToggleFullScreen(); });
    connect(mniPgUp, &QAction::triggered, this, [this] { m_mgr.PageUp(); });
    connect(mniPgDown, &QAction::triggered, this, [this] { m_mgr.PageDown(); });
    auto addGroup = [this] {
        TAddGroup dialog(this);
        if (dialog.exec() != QDialog::Accepted) return;
        const QString name = dialog.edtName->text().trimmed();
        tbGroup g;
        KtClient::CopyField(g.name, sizeof(g.name), S(name));
        // The group is saved with id 0, and the id the store returns becomes the record's id.
        g.id = uint32_t(dbfile::SaveGroup(g.name, 0));
        auto* item = new QTreeWidgetItem(tvDevice, QStringList{name});
        SetImage(item, 3);
        SetRecord(item, g);
    };
    connect(mniAddGroup, &QAction::triggered, this, addGroup);
    auto addDevice = [this] {
        TAddDev dialog(this);
        char user[64], pass[64], uid[64], name[128];
        const QString clip = QApplication::clipboard()->text();
        // A share code on the clipboard that parses to all 4 fields fills in the dialog. The UID
        // then cannot be edited, and the clipboard is cleared so the same code is not offered
        // again.
        if (!clip.isEmpty() && ParseShareCodeText(clip, user, pass, uid, name) == 4) {
            dialog.edtID->setText(uid);
            dialog.edtID->setReadOnly(true);
            dialog.edtDesc->setText(QString::fromUtf8(name));
            dialog.edtUser->setText(user);
            dialog.edtPass->setText(pass);
            dialog.edtDesc->setFocus();
            QApplication::clipboard()->clear();
        }
        if (dialog.exec() != QDialog::Accepted) return;
        const std::string id = S(dialog.edtID->text().trimmed());
        std::unique_ptr<tbDevice> found;
        // A store error is reported and ends the add.
        if (!ReadStoredDevice(id, "adding the camera", found)) return;
        // A stored camera is not changed behind the user's back: its name and login are
        // only replaced when the user agrees.
        if (found && QMessageBox::question(this, QString(),
                                           MsgText(4).arg(QString::fromUtf8(found->p2pid), NodeText(*found)),
                                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        tbDevice d = found ? *found : tbDevice();
        // Only a new camera takes a group, taken from the selected node's top-level node. A stored
        // camera keeps its group.
        if (!found) {
            KtClient::CopyField(d.p2pid, sizeof(d.p2pid), id);
            if (QTreeWidgetItem* sel = tvDevice->currentItem()) {
                QTreeWidgetItem* top = sel->parent() ? sel->parent() : sel;
                d.groupId = IsDevice(top) ? DeviceOf(top).id : int(GroupOf(top).id);
            }
        }
        KtClient::CopyField(d.desc, sizeof(d.desc), Trim31(dialog.edtDesc->text()));
        KtClient::CopyField(d.user, sizeof(d.user), Trim31(dialog.edtUser->text()));
        KtClient::CopyField(d.pass, sizeof(d.pass), Trim31(dialog.edtPass->text()));
        dbfile::SaveDevices(&d, 1);
        // Reloading the tree creates the node and the channel and registers the camera with the
        // network.
        LoadDeviceTree();
        // Adding a camera again trusts the key it shows next.
        if (found) ForgetDeviceKey(d.p2pid);
    };
    connect(btnAdd, &QPushButton::clicked, this, addDevice);
    connect(mniAdd, &QAction::triggered, this, addDevice);
    connect(mniEdit, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (!item) return;
        if (IsDevice(item)) {
            tbDevice d = DeviceOf(item);
            TAddDev dialog(this);
            dialog.edtID->setText(QString::fromUtf8(d.p2pid));
            dialog.edtID->setReadOnly(true);
            dialog.edtDesc->setText(QString::fromUtf8(d.desc));
            dialog.edtUser->setText(QString::fromUtf8(d.user));
            dialog.edtPass->setText(QString::fromUtf8(d.pass));
            dialog.edtDesc->setFocus();
            if (dialog.exec() != QDialog::Accepted) return;
            // The change test runs before the fields are overwritten.
            const bool changed = Trim31(dialog.edtUser->text()) != d.user || Trim31(dialog.edtPass->text()) != d.pass;
            KtClient::CopyField(d.desc, sizeof(d.desc), Trim31(dialog.edtDesc->text()));
            KtClient::CopyField(d.user, sizeof(d.user), Trim31(dialog.edtUser->text()));
            KtClient::CopyField(d.pass, sizeof(d.pass), Trim31(dialog.edtPass->text()));
            SetRecord(item, d);
            item->setText(0, NodeText(d));
            // A changed login resets the icon to offline until the next state report.
            if (changed) SetImage(item, 0);
            dbfile::SaveDevices(&d, 1);
            // The network module is given the new login.
            CTutkNet::getInstance()->addDevice(d.p2pid, d.user, d.pass);
            // Editing a camera trusts the key it shows next.
            ForgetDeviceKey(d.p2pid);
        } else {
            TAddGroup dialog(this);
            dialog.edtName->setText(item->text(0));
            if (dialog.exec() != QDialog::Accepted) return;
            item->setText(0, dialog.edtName->text());
            dbfile::SaveGroup(S(dialog.edtName->text()).c_str(), int(GroupOf(item).id));
        }
    });
    connect(mniDel, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (!item) return;
        // The question names what goes: the camera, or the group with the number of its cameras.
        const QString question = IsDevice(item) ? MsgText(5).arg(item->text(0))
                                                : MsgText(6).arg(item->text(0)).arg(item->childCount());
        // Only a No answer cancels the delete.
        if (QMessageBox::question(this, QString(), question, QMessageBox::Yes | QMessageBox::No) ==
            QMessageBox::No)
            return;
        DeleteNode(item);
    });
    connect(mniShareCode, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (!IsDevice(item)) return;
        const tbDevice d = DeviceOf(item);
        const std::string code = KtClient::MakeShareCode(d.user, d.pass, d.p2pid, d.desc);
        // The clipboard receives a link to the share page, built from the configured share host.
        QApplication::clipboard()->setText(Q(KtClient::MakeSharePageLink(m_sys.shareHost, code)));
        QMessageBox::information(this, QString(), Q(m_texts.Msg(3)));
    });
    connect(mniWeb1, &QAction::triggered, this, [this] {
        // The camera's page opens in the desktop's browser; the address is never a command line.
        QDesktopServices::openUrl(QUrl(QString("http://%1:%2").arg(mniWeb1->toolTip()).arg(80)));
    });
    connect(mniConfig, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (!IsDevice(item)) return;
        const std::string uid = DeviceOf(item).p2pid;
        auto node = CTutkNet::getInstance()->findDevice(uid);
        const ioctrl::tagDevInfo info = node ? node->devInfo() : ioctrl::tagDevInfo();
        // Configuration needs device info, which must be valid; otherwise the user is warned.
        if (!info.IsValid()) {
            QMessageBox::warning(this, QString(), Q(m_texts.Msg(1)));
            return;
        }
        TConfig dialog(this);
        dialog.SetUid(uid);
        dialog.SetUpdateBaseUrl(m_sys.updateBaseUrl);
        dialog.btnFWUpload->setVisible(NewFirmware(info));
        // Music upload is offered only for the HNRW vendor above that version, and only when the
        // camera's music flag is set.
        dialog.btnMusicUp->setVisible(info.vendor == ioctrl::tagDevInfo::VendorCode("HNRW") &&
                                      std::atoll(info.version.c_str()) > 20181112160000LL && info.musicFlag != 0);
        // While the modal dialog runs, m_config lets event() forward device messages and lets
        // Escape close it. The config sink is attached only for that time.
        m_config = &dialog;
        CTutkNet::getInstance()->setCfgSink(m_adapter.get());
        dialog.exec();
        CTutkNet::getInstance()->setCfgSink(nullptr);
        m_config = nullptr;
    });
    connect(mniDownload, &QAction::triggered, this, [this] {
        QTreeWidgetItem* item = tvDevice->currentItem();
        if (!IsDevice(item)) return;
        const std::string uid = DeviceOf(item).p2pid;
        auto node = CTutkNet::getInstance()->findDevice(uid);
        if (!node || !node->devInfo().IsValid()) {
            QMessageBox::warning(this, QString(), Q(m_texts.Msg(1)));
            return;
        }
        TMediaDownload dialog(this, uid);
        dialog.SetPlayTexts(Q(m_texts.Other(kOtherPlay)), Q(m_texts.Other(kOtherSaveMp4)));
        dialog.PlayFile = [this](const QString& path) { PlayFile(path); };
        // Same pattern as configuration: the dialog pointer and the sink exist only while the
        // dialog runs.
        m_download = &dialog;
        CTutkNet::getInstance()->setCfgSink(m_adapter.get());
        dialog.exec();
        CTutkNet::getInstance()->setCfgSink(nullptr);
        m_download = nullptr;
    });
    mniDownload->setVisible(false);
    connect(btnSrchAdd, &QPushButton::clicked, this, [this] {
        tagLanSearchSettings settings;
        settings.broadcast = m_sys.lanBroadcast;
        // A search port of 0 keeps the default camera port.
        if (m_sys.searchPort) settings.cameraPort = uint16_t(m_sys.searchPort);
        // With no configured local addresses, the addresses are read from the system.
        TLanSearch dialog(this, settings, m_sys.localAddrs.empty() ? GetLocalAddresses() : m_sys.localAddrs);
        if (dialog.exec() != QDialog::Accepted) return;
        // A new group takes the cameras, even when none was chosen.
        const int group = dbfile::SaveGroup(m_texts.Other(6).c_str(), 0);
        for (const std::string& uid : dialog.CheckedNewUids()) {
            std::unique_ptr<tbDevice> found;
            // A store error stops the loop; cameras already saved stay, and the tree is reloaded.
            if (!ReadStoredDevice(uid, "adding the cameras found", found)) break;
            tbDevice d = found ? *found : tbDevice();
            if (!found) {
                KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
                KtClient::CopyField(d.desc, sizeof(d.desc), uid);
            }
            // Cameras that were already stored also move into the new group and take the dialog's
            // login.
            d.groupId = group;
            KtClient::CopyField(d.user, sizeof(d.user), KtClient::CutUtf8(dialog.User(), 31));
            KtClient::CopyField(d.pass, sizeof(d.pass), KtClient::CutUtf8(dialog.Password(), 31));
            dbfile::SaveDevices(&d, 1);
        }
        LoadDeviceTree();
    });

    connect(tvDevice, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowDeviceMenu(p); });
    connect(tvDevice, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Only device nodes open on double-click, into the current pane.
        if (IsDevice(item)) OpenInPane(m_mgr.GetCurPane());
    });
    connect(tvDevice, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) { UpdateTreeHint(item); });
    connect(tvDevice, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) {
        CRenameDelegate* renames = static_cast<CDeviceTree*>(tvDevice)->Renames;
        // Icon, record and text updates also raise itemChanged; only a commit made through the
        // editor passes this test.
        if (!renames->renaming) return;  // only in-place renames
        renames->renaming = false;
        if (IsDevice(item)) {
            tbDevice d = DeviceOf(item);
            KtClient::CopyField(d.desc, sizeof(d.desc), Trim31(item->text(0)));
            SetRecord(item, d);
            dbfile::SaveDevices(&d, 1);
            // The node shows what was stored, as after a restart: the trimmed name, or the UID without one.
            item->setText(0, NodeText(d));
            // The channel takes the new name, or the UID when the name is empty, and an open
            // pane's title is refreshed.
            RenameChannel(d.p2pid, d.desc[0] ? d.desc : d.p2pid);
        } else {
            dbfile::SaveGroup(S(item->text(0)).c_str(), int(GroupOf(item).id));
        }
    });

    // Every 2 seconds the tree is repainted if an icon changed, and every open, attached channel's
    // title is rewritten with its bitrate.
    connect(&tmr1, &QTimer::timeout, this, [this] {
        if (m_treeChanged) {
            m_treeChanged = false;
            tvDevice->viewport()->update();
        }
        for (auto& [uid, channel] : m_channels) {
            if (channel && channel->IsOpen() && channel->Window()) ShowChannelTitle(*channel);
        }
    });
    tmr1.start(2000);
    connect(&tmrStall, &QTimer::timeout, this, [this] { MarkStalledPanes(); });
    tmrStall.start(500);
    // While a PTZ button is held, its command is sent again every 300 ms at the slider's current
    // speed.
    tmrDecoderCtrl.setInterval(300);
    connect(&tmrDecoderCtrl, &QTimer::timeout, this, [this] {
        TDisWindow* pane = m_mgr.GetCurPane();
        if (pane && pane->Channel() && pane->Channel()->IsOpen())
            pane->Channel()->Ptz()->PtzControl(uint8_t(m_ptzTag), strckbrYTSpeed->value(), -1, -1);
    });
}


// Returning false tells the caller that the device store could not be opened. The instance is
// released first.
bool TOvKtMainForm::FormCreate() {
    m_streamChoice = 1;
    dbfile::SetMessageHandler([this](const std::string& text) { QMessageBox::information(this, QString(), Q(text)); });
    if (!dbfile::OpenDeviceStore()) {
        // Only this process ends: other programs of the same name are left alone.
        if (m_helper) m_helper->ReleaseInstance();
        return false;
    }
    // Every later store read or write is guarded by this flag.
    m_storeOpen = true;
    // Hebrew reads right to left: the window's layouts are mirrored (the device
    // tree goes left of the panes); the pane grid and its pictures are not.
    QGuiApplication::setLayoutDirection(KtClient::LangId() == KtClient::kLangHebrew ? Qt::RightToLeft : Qt::LeftToRight);
    pnlVideoWnd->setLayoutDirection(Qt::LeftToRight);
    Localise();
    setWindowTitle(windowTitle() + QString("  Build: %1").arg(__DATE__));
    ApplySysSettings();

    // Selecting a pane selects its camera in the tree and shows or hides the PTZ box for it.
    m_mgr.OnCurPaneChanged = [this](TDisWindow* pane, TDisWindow*) {
        if (pane && pane->Channel()) {
            auto* channel = static_cast<CChannelP2p*>(pane->Channel());
            if (QTreeWidgetItem* node = FindDeviceNode(channel->Uid())) tvDevice->setCurrentItem(node);
        }
        UpdatePtzPanel(pane);
    };
    m_mgr.OnPaneContextMenu = [this](TDisWindow* pane, bool) {
        m_mgr.SelectPane(pane);
        pmWndContext->popup(QCursor::pos());
        return false;
    };
    m_screenSaver.Inhibit();
    // 16 panes are created once; the layout decides how many are shown.
    m_mgr.CreatePanes(pnlVideoWnd, 16, QColor(Qt::yellow));
    for (int i = 0; i < 16; ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        pane->EnableButtons(false);
        pane->SetButtonHints(Q(m_texts.Other(kOtherSnapshotHint)), Q(m_texts.Other(kOtherSoundHint)));
        pane->SetRecordHint(Q(m_texts.Other(kOtherRecordHint)));
        pane->SetSoundImage(4);
        pane->SetTitle(QString());
        pane->OnDragOver = [this](TDisWindow*, const QMimeData* mime) {
            // A pane accepts only a tree drag, and only while a tree node is selected.
            return mime->hasFormat(kTreeMime) && tvDevice->currentItem();
        };
        pane->OnDragDrop = [this](TDisWindow* pane, const QMimeData* mime) {
            // A drop opens the tree's current node in the pane it lands on.
            if (mime->hasFormat(kTreeMime)) OpenInPane(pane);
        };
    }

    tagLinkSettings link;
    link.servers = m_sys.p2pServers;
    link.lanBroadcast = m_sys.lanBroadcast;
    link.lanPort = uint16_t(m_sys.lanPort);
    link.localAddrs = m_sys.localAddrs;
    // The network is set up before LoadDeviceTree, which registers every stored camera with it.
    CTutkNet::getInstance()->init(link);
    CTutkNet::getInstance()->setMessageSink(m_adapter.get());
    LoadDeviceTree();
    return true;
}

void TOvKtMainForm::Localise() {
    const std::string path = KtClient::GetLangDir() + "client.xml";
    m_texts.Load(path, "MainForm", true);
    // Keyed texts are applied by object name. Without them, the built-in texts stay.
    if (m_texts.HasKeyed()) {
        setWindowTitle(Q(m_texts.Value("MainForm")));
        static_cast<QGroupBox*>(rzgrpbxDevice)->setTitle(Q(m_texts.Value("rzgrpbxDevice")));
        static_cast<QGroupBox*>(pnlPTZ)->setTitle(Q(m_texts.Value("pnlPTZ")));
        for (QPushButton* b : {btnSrchAdd, btnAdd, btnCloseAll}) b->setText(Q(m_texts.Value(S(b->objectName()))));
        for (const char* name : {"btnUp", "btnRight", "btnDown", "btnLeft", "btnZoomDec", "btnZoomAdd", "btnFocusDec",
                                 "btnFocusAdd"}) {
            if (auto* w = findChild<QWidget*>(name)) w->setToolTip(Q(m_texts.Hint(name)));
        }
        for (const char* name : {"lblYTSpeed", "lblZoom", "lblFocus", "lblPreset"}) {
            if (auto* l = findChild<QLabel*>(name)) l->setText(Q(m_texts.Value(name)));
        }
        for (const char* name : {"btnPresetCall", "btnPresetSet"}) {
            if (auto* b = findChild<QPushButton*>(name)) b->setText(Q(m_texts.Value(name)));
        }
        // The slider tip is copied from the label after the label is localised.
        strckbrYTSpeed->setToolTip(findChild<QLabel*>("lblYTSpeed")->text());
        for (QMenu* menu : {pmDevice, pmWndContext}) {
            for (QAction* a : menu->actions()) {
                const std::string name = S(a->objectName());
                // The Web item keeps its text, and the Add item copies the Add button's text.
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

void TOvKtMainForm::ApplySysSettings() {
    m_sys = LoadSysSettings(KtClient::GetSysSettingsPath());
    // m_sys is replaced in both cases; when nothing was loaded, the other settings are left as
    // they were.
    if (!m_sys.loaded) return;
    SetLatency(m_sys.lowDelay ? kLatencyLow : kLatencySmooth);
    edtPreset->setMaximum(m_sys.presetMax);
    if (m_sys.hasDefUser) KtClient::DefaultUser() = m_sys.defUser;
    if (m_sys.hasDefPass) KtClient::DefaultPassword() = m_sys.defPass;
    mniShareCode->setVisible(m_sys.shareVisible);
    mniN4->setVisible(m_sys.shareVisible);
}

void TOvKtMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // The picture viewer's texts are loaded on the first show only.
    if (!m_picSeeLocalised) {
        m_picSeeLocalised = true;
        m_picSee->LoadTexts(KtClient::GetLangDir() + "client.xml");
    }
    // Once per window: hiding and showing it again (full screen) keeps the grid as it is.
    if (m_bShownOnce || !m_storeOpen) return;
    m_bShownOnce = true;
    int num = 4, cur = 0;
    // Store errors are reported, and the defaults of 4 panes with pane 0 current remain.
    try {
        num = dbfile::GetMiscParam("wnd_num", 4);
        cur = dbfile::GetMiscParam("wnd_cur", 0);
        SetLatency(dbfile::GetMiscParam("live_mode", m_latency) == kLatencyLow ? kLatencyLow : kLatencySmooth);
    } catch (const CppSQLite3Exception& e) {
        ReportStoreError("reading the pane layout", e);
    }
    // More than 16 panes falls back to 16 from the start. Otherwise the count is at least 1 and
    // the current pane is clamped into range: for example, 9 panes with current 12 gives 8, and 0
    // with 5 gives 1 with 0.
    if (16 < num) {
        m_mgr.SetState(16, 0, 0);
    } else {
        m_mgr.SetState(std::max(num, 1), std::clamp(cur, 0, std::max(num - 1, 0)), 0);
    }
    // Posted so that relayout and a link open run after the window has been shown.
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_AFTER_SHOW)));
}

void TOvKtMainForm::LoadDeviceTree() {
    // Existing group nodes are indexed by id, so a reload adds only groups the tree lacks.
    std::map<uint32_t, QTreeWidgetItem*> groups;
    for (int i = 0; i < tvDevice->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tvDevice->topLevelItem(i);
        if (!IsDevice(item)) groups[GroupOf(item).id] = item;
    }
    int count = 0;
    std::unique_ptr<tbGroup[]> stored(dbfile::GetGroups(count));
    for (int i = 0; i < count; ++i) {
        if (groups.count(stored[i].id)) continue;
        auto* item = new QTreeWidgetItem(tvDevice, QStringList{QString::fromUtf8(stored[i].name)});
        item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDropEnabled);
        SetImage(item, 3);
        SetRecord(item, stored[i]);
        groups[stored[i].id] = item;
    }
    std::unique_ptr<tbDevice[]> devices(dbfile::GetDevices(count));
    for (int i = 0; i < count; ++i) {
        const tbDevice& d = devices[i];
        QTreeWidgetItem* node = FindDeviceNode(d.p2pid);
        // A device found by UID is updated in place. A new one goes under its group's node, or to
        // the top level when no group with that id exists.
        if (!node) {
            auto it = groups.find(uint32_t(d.groupId));
            node = it != groups.end() ? new QTreeWidgetItem(it->second) : new QTreeWidgetItem(tvDevice);
            node->setFlags(node->flags() | Qt::ItemIsEditable);
            SetImage(node, 0);
        }
        SetRecord(node, d);
        node->setText(0, NodeText(d));
        const std::string name = d.desc[0] ? d.desc : d.p2pid;
        // Each UID gets one channel, created at its first load with the current pacing; later
        // loads only rename it.
        if (m_channels.find(d.p2pid) == m_channels.end()) {
            m_channels[d.p2pid] = CChannelP2p::Create(d.p2pid, name);
            m_channels[d.p2pid]->SetLatencyMode(m_latency);
        } else {
            RenameChannel(d.p2pid, name);
        }
        CTutkNet::getInstance()->addDevice(d.p2pid, d.user, d.pass);
        // A stored key for the camera is pinned in the network module.
        PinDeviceKey(d.p2pid);
    }
    tvDevice->expandAll();
}

QTreeWidgetItem* TOvKtMainForm::FindDeviceNode(const std::string& uid) {
    // Visits every node, children included, and matches UIDs regardless of case.
    for (QTreeWidgetItemIterator it(tvDevice); *it; ++it) {
        if (IsDevice(*it) && QString::fromUtf8(DeviceOf(*it).p2pid).compare(Q(uid), Qt::CaseInsensitive) == 0) return *it;
    }
    return nullptr;
}

std::shared_ptr<CChannelP2p> TOvKtMainForm::ChannelFor(const std::string& uid) {
    auto it = m_channels.find(uid);
    // An unknown UID gets a null entry, so the result is null and callers skip it.
    if (it == m_channels.end()) it = m_channels.emplace(uid, nullptr).first;
    return it->second;
}

void TOvKtMainForm::OpenInPane(TDisWindow* pane) {
    QTreeWidgetItem* node = tvDevice->currentItem();
    // A node without a record cannot be opened.
    if (!pane || !node || node->data(0, kRecordRole).isNull()) return;
    if (!IsDevice(node)) {
        const int k = node->childCount();
        const int s = pane->Tag();
        // k is the group's number of cameras and s is the pane's tag. When the page has fewer than
        // k + s panes, it grows to a square grid: a grid size of 3 gives 9 panes.
        if (m_mgr.PanesPerPage() < k + s) {
            const int grid = GetGridSize(k + s);
            m_mgr.SetPaneCount(grid * grid, 0);
        }
        // All panes are closed, then the cameras fill panes in turn from the target. This stops at
        // 16 cameras or when GetNextPane gives no pane.
        CloseAllPanes();
        TDisWindow* target = pane;
        for (int i = 0; i < k && i < 16 && target; ++i) {
            auto channel = ChannelFor(DeviceOf(node->child(i)).p2pid);
            if (channel) PlayInPane(target, channel.get());
            target = m_mgr.GetNextPane(target);
        }
    } else {
        auto channel = ChannelFor(DeviceOf(node).p2pid);
        if (channel) PlayInPane(pane, channel.get());
    }
    m_mgr.DrawFrame();
}

void TOvKtMainForm::PlayInPane(TDisWindow* pane, CChannelP2p* channel) {
    if (!pane || !channel) return;
    // The channel is closed first, since it may still be playing in another pane, and then the
    // pane's own channel is closed.
    channel->Close();
    if (pane->Channel()) pane->Channel()->Close();
    pane->ShowLogo(false);
    channel->AttachWindow(pane);
    // m_streamChoice selects the stream: 1 is sub by default, and main-stream callers set 0 for
    // the call.
    channel->Open(m_streamChoice);
    UpdatePtzPanel(pane);
}

void TOvKtMainForm::CloseAllPanes() {
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (CChannel* c = m_mgr.GetPane(i)->Channel()) c->Close();
    }
}

void TOvKtMainForm::UpdatePtzPanel(TDisWindow* pane) {
    bool visible = false;
    if (pane && pane->Channel()) {
        auto node = CTutkNet::getInstance()->findDevice(static_cast<CChannelP2p*>(pane->Channel())->Uid());
        // The box is shown only when the camera's device info is valid and reports a PTZ flag.
        visible = node && node->devInfo().IsValid() && node->devInfo().ptzFlag != 0;
    }
    pnlPTZ->setVisible(visible);
}

void TOvKtMainForm::PtzPress(int tag) {
    TDisWindow* pane = m_mgr.GetCurPane();
    if (!pane || !pane->Channel() || !pane->Channel()->IsOpen()) return;
    pane->Channel()->Ptz()->PtzControl(uint8_t(tag), strckbrYTSpeed->value(), -1, -1);
    // The tag is remembered for the repeat timer.
    m_ptzTag = tag;
    tmrDecoderCtrl.start();
}

void TOvKtMainForm::PtzRelease() {
    // The timer stops before the stop command, so no repeated move follows the stop.
    tmrDecoderCtrl.stop();
    TDisWindow* pane = m_mgr.GetCurPane();
    if (pane && pane->Channel() && pane->Channel()->IsOpen()) pane->Channel()->Ptz()->PtzControl(0, 0, -1, -1);
}

void TOvKtMainForm::OpenShareCode(const std::string& text, bool select) {
    char user[64], pass[64], uid[64], name[128];
    const int n = KtClient::ParseShareCode(text.c_str(), user, pass, uid, name);
    // With 2 fields or fewer the text is ignored. With 3 the name is left as it was; with 4 it is
    // replaced.
    if (n <= 2) return;
    std::unique_ptr<tbDevice> found;
    if (!ReadStoredDevice(uid, "adding the camera of the link", found)) return;
    tbDevice d = found ? *found : tbDevice();
    if (!found) KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
    if (n == 4) KtClient::CopyField(d.desc, sizeof(d.desc), name);
    KtClient::CopyField(d.user, sizeof(d.user), user);
    KtClient::CopyField(d.pass, sizeof(d.pass), pass);
    dbfile::SaveDevices(&d, 1);
    LoadDeviceTree();
    if (!select) return;
    if (QTreeWidgetItem* node = FindDeviceNode(d.p2pid)) {
        tvDevice->setCurrentItem(node);
        // A camera opened from a link plays the main stream in the current pane.
        m_streamChoice = 0;
        OpenInPane(m_mgr.GetCurPane());
        m_streamChoice = 1;
    }
}

tagPlayerTexts TOvKtMainForm::PlayerTexts() const {
    tagPlayerTexts t;
    t.title = Q(m_texts.Other(kOtherPlayerTitle));
    t.play = Q(m_texts.Other(kOtherPlay));
    t.pause = Q(m_texts.Other(kOtherPause));
    t.step = Q(m_texts.Other(kOtherStep));
    t.sound = Q(m_texts.Other(kOtherSoundHint));
    t.snapshot = Q(m_texts.Other(kOtherSnapshotHint));
    t.fullScreen = Q(m_texts.Other(kOtherFullScreen));
    t.cannotPlay = Q(m_texts.Other(kOtherCannotPlay));
    return t;
}

void TOvKtMainForm::PlayFile(const QString& path) {
    if (!m_player) {
        m_player = new TPlayer(this, PlayerTexts());
        m_player->ShowPicture = [this](const QString& picture) {
            m_picSee->ShowFile(4, picture);
            m_picSee->exec();
        };
    }
    m_player->show();
    m_player->raise();
    QString error;
    if (!m_player->OpenFile(path, &error)) QMessageBox::warning(m_player, QString(), error);
}

QString TOvKtMainForm::MsgText(int index) const {
    // A language file older than the client lacks the newer texts: the built-in one stands in.
    const auto& loaded = m_texts.Msgs();
    const auto& builtIn = MainFormMsgTexts();
    // Falls back to the built-in list, then to m_texts.Msg for indexes past both lists.
    if (index < int(loaded.size())) return Q(loaded[size_t(index)]);
    return Q(index < int(builtIn.size()) ? builtIn[size_t(index)] : m_texts.Msg(index));
}

void TOvKtMainForm::ReportStoreError(const char* what, const CppSQLite3Exception& e) {
    const QString text = QString::fromUtf8(dbfile::DescribeError(what, e));
    // Queued: a box opened inside a show or hand-over handler would run its event loop there.
    QTimer::singleShot(0, this, [this, text] { QMessageBox::warning(this, QString(), text); });
}

void TOvKtMainForm::OnDevState(const std::string& uid, int online) {
    // Open dialogs for this camera hear of the change first.
    if (m_config && SameUid(m_config->Uid(), uid)) m_config->OnDeviceState(online != 0);
    if (m_download && SameUid(m_download->Uid(), uid)) m_download->OnDeviceState(online != 0);
    if (QTreeWidgetItem* node = FindDeviceNode(uid)) {
        // The tree icon shows 2 online or 0 offline. m_treeChanged defers the repaint to the
        // 2-second timer.
        SetImage(node, online ? 2 : 0);
        m_treeChanged = true;
        if (node == tvDevice->currentItem()) UpdateTreeHint(node);
    }
    if (!online) {
        // A camera that went away ends its recording: the file is finalised.
        auto it = m_channels.find(uid);
        if (it != m_channels.end() && it->second && it->second->Recording()) {
            it->second->StopRecording();
            if (it->second->Window()) it->second->Window()->ShowRecording(false);
        }
    }
    // For a camera that came back online, an open channel's stream is opened again. This happens
    // only while this window is visible.
    if (online && isVisible()) {
        auto it = m_channels.find(uid);
        if (it != m_channels.end() && it->second && it->second->IsOpen()) {
            CTutkNet::getInstance()->openAVStream(uid, it->second->Stream(), it->second.get(), nullptr);
        }
        if (TDisWindow* pane = m_mgr.GetCurPane()) UpdatePtzPanel(pane);
    }
}

void TOvKtMainForm::OnDevError(const std::string& uid, int status) {
    if (m_config && SameUid(m_config->Uid(), uid)) m_config->OnDeviceState(false);
    if (m_download && SameUid(m_download->Uid(), uid)) m_download->OnDeviceState(false);
    if (QTreeWidgetItem* node = FindDeviceNode(uid)) {
        // Any status other than kStatusOffline shows the error icon.
        SetImage(node, status != kStatusOffline ? 1 : 0);
        m_treeChanged = true;
    }
}

void TOvKtMainForm::UpdateTreeHint(QTreeWidgetItem* item) {
    if (!item) return;
    if (!IsDevice(item)) {
        tvDevice->setToolTip(item->text(0));
        return;
    }
    const tbDevice d = DeviceOf(item);
    QStringList lines{QString::fromUtf8(d.p2pid)};
    // An unknown device shows only its UID.
    if (auto node = CTutkNet::getInstance()->findDevice(d.p2pid)) {
        if (node->online()) {
            lines << Q(m_texts.Other(0));
            tagIOTCSessionInfo info{};
            if (node->getSessionInfo(&info)) {
                static const char* const kModes[] = {"P2P", "RELAY", "LAN", "UNKNOW"};
                // The mode indexes the name table, clamped to its last entry.
                lines << kModes[std::min<int>(info.Mode, 3)];
                const QString remote = QString::fromUtf8(info.RemoteIP).trimmed();
                // Mode 1 shows the WAN address, "=>", then the remote address; other modes show
                // the remote address alone.
                lines << (info.Mode == 1 ? QString::fromUtf8(info.WanIP).trimmed() + "=>" + remote : remote);
            }
        } else {
            const int st = node->status();
            // Statuses -7, -5, -4 and -3 pick texts 1 to 4; any other status picks text 5.
            const int index = st == -7 ? 1 : st == -5 ? 2 : st == -4 ? 3 : st == -3 ? 4 : 5;
            lines << Q(m_texts.Other(index));
        }
    }
    tvDevice->setToolTip(lines.join("\n"));
}

void TOvKtMainForm::ShowDeviceMenu(const QPoint& at) {
    QTreeWidgetItem* item = tvDevice->itemAt(at);
    // A right-click selects the node under the pointer. Over empty space the device items are
    // disabled.
    if (item) tvDevice->setCurrentItem(item);
    const bool isDevice = IsDevice(item);
    // The online test reads the icon number stored on the node.
    const bool isOnline = isDevice && ImageOf(item) == 2;
    mniConfig->setEnabled(isOnline);
    mniClose->setEnabled(isDevice);
    mniOpenM->setEnabled(isDevice);
    mniShareCode->setEnabled(isDevice);
    mniWeb1->setVisible(false);
    mniDownload->setVisible(false);
    if (isDevice) {
        auto node = CTutkNet::getInstance()->findDevice(DeviceOf(item).p2pid);
        tagIOTCSessionInfo info{};
        if (node && node->online() && node->getSessionInfo(&info)) {
            // The Web item appears only for session mode 2, and its tool tip carries the remote
            // address that the Web action opens.
            mniWeb1->setVisible(info.Mode == 2);
            mniWeb1->setToolTip(QString::fromUtf8(info.RemoteIP).trimmed());
            mniDownload->setVisible(NewFirmware(node->devInfo()));
        }
    }
    pmDevice->popup(tvDevice->viewport()->mapToGlobal(at));
}

void TOvKtMainForm::MoveDeviceTo(QTreeWidgetItem* device, QTreeWidgetItem* target) {
    if (!device || !target || device == target || !IsDevice(device)) return;
    // Example: dropping a camera onto a camera inside group G moves it into G. Dropping it onto an
    // ungrouped camera does nothing.
    if (IsDevice(target)) target = target->parent();  // a device inside a group stands for its group
    if (!target || IsDevice(target)) return;           // an ungrouped device: nothing
    QTreeWidgetItem* from = device->parent();
    if (from) {
        from->removeChild(device);
    } else {
        tvDevice->takeTopLevelItem(tvDevice->indexOfTopLevelItem(device));
    }
    target->addChild(device);
    tbDevice d = DeviceOf(device);
    // Only the group id changes in the stored record.
    d.groupId = int(GroupOf(target).id);
    SetRecord(device, d);
    dbfile::SaveDevices(&d, 1);
    tvDevice->setCurrentItem(device);
}

void TOvKtMainForm::DeleteNode(QTreeWidgetItem* item) {
    while (item->childCount() > 0) DeleteNode(item->child(0));
    if (IsDevice(item)) {
        const tbDevice d = DeviceOf(item);
        // A device's removal also drops its stored key, its network registration and its channel,
        // which is closed first.
        dbfile::DeleteDevice("", d.id);
        dbfile::DeleteDeviceKey(d.p2pid);
        CTutkNet::getInstance()->removeDevice(d.p2pid);
        auto it = m_channels.find(d.p2pid);
        if (it != m_channels.end()) {
            if (it->second) it->second->Close();
            m_channels.erase(it);
        }
    } else {
        dbfile::DeleteGroup(int(GroupOf(item).id));
    }
    delete item;
}

// Full screen moves pnlVideoWnd into a frameless top-level window over the
// primary screen and hides the application window; back, it returns to
// pnlPreview. pnlVideoWnd is moved as a native child between two windows, so
// Qt reparents its X window with every pane's video window inside it: made a
// top-level window itself, Qt destroys the old native windows of the panes
// and the pictures have nowhere to go.
void TOvKtMainForm::ToggleFullScreen() {
    if (!m_mgr.FullScreen()) {
        // The panel's geometry is saved only the first time.
        if (m_videoBounds.isNull()) m_videoBounds = pnlVideoWnd->geometry();
        // One host window is made and reused for every later full-screen switch.
        if (!m_fullScreenHost) {
            m_fullScreenHost = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            m_fullScreenHost->setObjectName("frmFullScreen");
            m_fullScreenHost->setWindowIcon(windowIcon());
            m_fullScreenHost->setWindowTitle(windowTitle());
            auto* layout = new QVBoxLayout(m_fullScreenHost);
            layout->setContentsMargins(0, 0, 0, 0);
            m_fullScreenHost->installEventFilter(this);
        }
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The host is one pixel short each way: on a 1920×1080 screen it is 1919×1079.
        m_fullScreenHost->setGeometry(screen.left(), screen.top(), screen.width() - 1, screen.height() - 1);
        // Adding the panel to the host's layout reparents it, moving the native panes with it.
        m_fullScreenHost->layout()->addWidget(pnlVideoWnd);
        pnlVideoWnd->show();
        m_fullScreenHost->show();
        m_fullScreenHost->raise();
        m_fullScreenHost->activateWindow();
        hide();
    } else {
        pnlPreview->layout()->addWidget(pnlVideoWnd);
        pnlVideoWnd->show();
        show();
        m_fullScreenHost->hide();
        raise();
        activateWindow();
    }
    // The pane manager is switched only after the panel has moved.
    m_mgr.ToggleFullScreen();
    // Should a native window have been made anew, every attached channel gets its new handle.
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        if (pane->Channel()) static_cast<CChannelP2p*>(pane->Channel())->GetVideoOut()->SetHwnd(pane->VideoHandle());
    }
    mniFullScrn->setChecked(m_mgr.FullScreen());
}

bool TOvKtMainForm::event(QEvent* e) {
    switch (int(e->type())) {
        case WM_DEV_STATE: OnDevState(static_cast<CDevEvent*>(e)->uid, static_cast<CDevEvent*>(e)->value); return true;
        case WM_DEV_ERROR: OnDevError(static_cast<CDevEvent*>(e)->uid, static_cast<CDevEvent*>(e)->value); return true;
        case WM_DEV_MSG: {
            auto* ev = static_cast<CDevEvent*>(e);
            if (m_config && SameUid(m_config->Uid(), ev->uid)) {
                m_config->OnDevMsg(ev->msg.type, ev->msg.data.data(), ev->msg.length);
            }
            if (m_download && SameUid(m_download->Uid(), ev->uid)) {
                m_download->OnDevMsg(ev->msg.type, ev->msg.data.data(), ev->msg.length);
            }
            return true;
        }
        case WM_DEV_KEY: {
            auto* ev = static_cast<CDevEvent*>(e);
            const QByteArray hex = QByteArray(reinterpret_cast<const char*>(ev->msg.data.data()),
                                              qsizetype(ev->msg.data.size()))
                                       .toHex();
            // The fingerprint is stored as hex, and only while the store is open.
            if (m_storeOpen) dbfile::SaveDeviceKey(ev->uid.c_str(), hex.toStdString());
            return true;
        }
        case WM_AFTER_SHOW:
            // Runs once, after the first show has posted it. A link passed at start-up opens here.
            m_mgr.Relayout();
            if (!m_link.empty()) OpenShareCode(KtClient::TrimLink(m_link), true);
            return true;
        default: break;
    }
    return QMainWindow::event(e);
}

void TOvKtMainForm::changeEvent(QEvent* e) {
    // Each time the window becomes active, the grid is relaid out and every attached channel is
    // refreshed.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_mgr.Relayout();
        RefreshPanes();
    }
    QMainWindow::changeEvent(e);
}

void TOvKtMainForm::SetLatency(int mode) {
    m_latency = mode;
    mniSmooth->setChecked(mode == kLatencySmooth);
    mniLowDelay->setChecked(mode == kLatencyLow);
    // Channels created later take m_latency in LoadDeviceTree.
    for (auto& [uid, channel] : m_channels) {
        if (channel) channel->SetLatencyMode(mode);
    }
}

void TOvKtMainForm::ChooseLatency(int mode) {
    SetLatency(mode);
    // Only a user's choice is saved; showEvent reads it back as live_mode.
    if (m_storeOpen) dbfile::SetMiscParam("live_mode", mode);
}

bool TOvKtMainForm::ReadStoredDevice(const std::string& uid, const char* what, std::unique_ptr<tbDevice>& found) {
    try {
        // found takes whatever GetDevice returns; callers treat null as a camera not yet stored.
        found.reset(dbfile::GetDevice(uid.c_str()));
        return true;
    } catch (const CppSQLite3Exception& e) {
        ReportStoreError(what, e);
        return false;
    }
}

void TOvKtMainForm::PinDeviceKey(const std::string& uid) {
    std::string hex;
    try {
        hex = dbfile::GetDeviceKey(uid.c_str());
    } catch (const CppSQLite3Exception& e) {
        ReportStoreError("reading a camera's identity key", e);
        return;
    }
    const QByteArray fingerprint = QByteArray::fromHex(QByteArray::fromStdString(hex));
    // A key is pinned only when it decodes to exactly IOTC_FINGERPRINT_SIZE bytes, so an empty
    // stored key pins nothing.
    if (fingerprint.size() == IOTC_FINGERPRINT_SIZE) {
        CTutkNet::getInstance()->setDevicePin(uid, fingerprint.toStdString(), false);
    }
}

void TOvKtMainForm::ForgetDeviceKey(const std::string& uid) {
    dbfile::DeleteDeviceKey(uid.c_str());
    // The pin is cleared with true; LoadDeviceTree's PinDeviceKey passes false.
    CTutkNet::getInstance()->setDevicePin(uid, std::string(), true);
}

void TOvKtMainForm::RefreshPanes() {
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (auto* channel = static_cast<CChannelP2p*>(m_mgr.GetPane(i)->Channel())) channel->Refresh();
    }
}

void TOvKtMainForm::ShowChannelTitle(CChannelP2p& channel) {
    // Example: a camera named Door at 120 KBps shows "Door  120KBps".
    channel.Window()->SetTitle(QString("%1  %2KBps")
                                   .arg(Q(channel.Name()))
                                   .arg(int(CTutkNet::getInstance()->getBitRate(channel.Uid()))));
}

void TOvKtMainForm::RenameChannel(const std::string& uid, const std::string& name) {
    auto it = m_channels.find(uid);
    // UIDs with no channel, or with a null entry, are skipped.
    if (it == m_channels.end() || !it->second) return;
    it->second->SetName(name);
    if (it->second->IsOpen() && it->second->Window()) ShowChannelTitle(*it->second);
}

// A pane whose open channel has had no video frame for kStallMs shows the
// marker until the next frame arrives; the link keeps reconnecting meanwhile.
void TOvKtMainForm::MarkStalledPanes() {
    constexpr int64_t kStallMs = 3000;
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        auto* channel = static_cast<CChannelP2p*>(pane->Channel());
        // A pane with no channel gives -1 and is never marked.
        const int64_t silent = channel ? channel->MsSinceVideo() : -1;
        // Example: 3500 ms without a frame marks the pane. When the last frame time is 0, only the
        // no-signal line is shown.
        if (silent < kStallMs) {
            pane->SetStalled(false);
            continue;
        }
        QString text = Q(m_texts.Other(kOtherNoSignal));
        if (const time_t last = channel->LastVideoTime()) {
            text += "\n" + Q(m_texts.Other(kOtherLastPicture))
                                .arg(QDateTime::fromSecsSinceEpoch(last).toString("yyyy-MM-dd HH:mm:ss"));
        }
        pane->SetStalled(true, text);
    }
}

bool TOvKtMainForm::eventFilter(QObject* watched, QEvent* e) {
    if ((watched == pnlPreview || watched == pnlVideoWnd) && e->type() == QEvent::Resize) m_mgr.Relayout();
    // Closing the full-screen window (Alt+F4 under a window manager) leaves full screen.
    if (watched == m_fullScreenHost && e->type() == QEvent::Close) {
        // The close is refused so the host survives for reuse.
        e->ignore();
        if (m_mgr.FullScreen()) ToggleFullScreen();
        return true;
    }
    // In full screen the main window is hidden, so key releases from the panel or the host are
    // passed on here.
    if ((watched == pnlVideoWnd || watched == m_fullScreenHost) && e->type() == QEvent::KeyRelease) {
        keyReleaseEvent(static_cast<QKeyEvent*>(e));
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

void TOvKtMainForm::keyReleaseEvent(QKeyEvent* e) {
    // Escape closes the config dialog first, then the download dialog, and only after those leaves
    // full screen.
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
    // A refused confirmation keeps the window open.
    if (ConfirmExit && !ConfirmExit()) {
        e->ignore();
        return;
    }
    // Full screen is left before saving, so the layout values are read from the normal grid.
    if (m_mgr.FullScreen()) ToggleFullScreen();
    if (m_storeOpen) {
        dbfile::SetMiscParam("wnd_first", m_mgr.FirstPane());
        dbfile::SetMiscParam("wnd_cur", m_mgr.CurPane());
        dbfile::SetMiscParam("wnd_num", m_mgr.PanesPerPage());
    }
    m_screenSaver.Release();
    if (m_player) m_player->close();
    // Recordings are finalised before the link stops.
    for (auto& [uid, channel] : m_channels) {
        if (channel && channel->Recording()) {
            channel->StopRecording();
            if (channel->Window()) channel->Window()->ShowRecording(false);
        }
    }
    CTutkNet::getInstance()->setMessageSink(nullptr);
    CTutkNet::getInstance()->uninit();
    if (m_storeOpen) dbfile::CloseDeviceStore();
    m_storeOpen = false;
    if (m_helper) m_helper->ReleaseInstance();
    e->accept();
}
