// LAN search dialog.
#include "KtClient/ui/LanSearch.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QResizeEvent>

#include <cstring>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/link/tutk_net.h"
#include "KtClient/store/dbfile.h"

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Row data: whether the camera is already stored (the "overlay index").
constexpr int kAddedRole = Qt::UserRole + 1;
constexpr int kOnvifRole = Qt::UserRole + 2;  // an ONVIF camera's row: its device service address

// Device kinds above this are not cameras a user adds.
constexpr uint8_t kMaxListedKind = 2;

// Wraps the store lookup so that any exception counts as not stored, and the row becomes a checked
// new camera.
bool StoreHas(const std::string& uid) {
    try {
        return dbfile::DeviceExists(uid.c_str());
    } catch (...) {
        return false;  // a store that cannot answer marks nothing as added
    }
}

}  // namespace

TLanSearch::TLanSearch(QWidget* parent, const tagLanSearchSettings& settings,
                       std::vector<std::string> localAddrs)
    : QDialog(parent), m_settings(settings), m_localAddrs(std::move(localAddrs)) {
    setObjectName("LanSearch");
    setWindowTitle(QString::fromUtf8("内网搜索"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    QFont f = font();
    // The language's font family comes first, with the dialog's own family behind it as a
    // fallback.
    const KtClient::FontChoice choice = KtClient::SetFontCharset(KtClient::LangId());
    if (!choice.family.empty()) f.setFamilies({Q(choice.family), f.family()});
    setFont(f);
    setFixedSize(520, 460);

    auto* grid = new QGridLayout(this);
    lvDev = new QTreeWidget(this);
    lvDev->setObjectName("lvDev");
    lvDev->setColumnCount(3);
    lvDev->setHeaderLabels(
        {QString::fromUtf8("序号"), QString::fromUtf8("设备ID"), QString::fromUtf8("IP地址")});
    lvDev->setRootIsDecorated(false);
    lvDev->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvDev->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvDev->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvDev->setStyleSheet("QTreeView::item { border: 1px solid #d9d9d9; }");  // grid lines
    lvDev->header()->resizeSection(0, 50);
    lvDev->header()->resizeSection(1, 220);
    grid->addWidget(lvDev, 0, 0, 1, 4);

    auto button = [&](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(name);
        return b;
    };
    btnSelAll = button("btnSelAll", "全选");
    btnNoSel = button("btnNoSel", "不选");
    btnRefresh = button("btnRefresh", "刷新");
    grid->addWidget(btnSelAll, 1, 0);
    grid->addWidget(btnNoSel, 1, 1);
    grid->addWidget(btnRefresh, 1, 3);

    auto* lblUser = new QLabel(QString::fromUtf8("用户名:"), this);
    lblUser->setObjectName("lblUser");
    edtUser = new CAsciiEdit(this);
    edtUser->setObjectName("edtUser");
    edtUser->setMaxLength(32);
    auto* lblPass = new QLabel(QString::fromUtf8("密码:"), this);
    lblPass->setObjectName("lblPass");
    edtPass = new CAsciiEdit(this);
    edtPass->setObjectName("edtPass");
    edtPass->setMaxLength(32);
    edtPass->setEchoMode(QLineEdit::Password);  // a secret is never shown as typed
    auto* show = new QCheckBox(this);
    show->setObjectName("chkShowPass");
    show->setToolTip("Show password");
    connect(show, &QCheckBox::toggled, this,
            [this](bool on) { edtPass->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    grid->addWidget(lblUser, 2, 0);
    grid->addWidget(edtUser, 2, 1, 1, 2);
    grid->addWidget(lblPass, 3, 0);
    grid->addWidget(edtPass, 3, 1, 1, 2);
    grid->addWidget(show, 3, 3);

    btnOk = button("btnOk", "添加");
    btnOk->setDefault(true);
    btnCancel = button("btnCancel", "取消");
    grid->addWidget(btnOk, 4, 2);
    grid->addWidget(btnCancel, 4, 3);

    // Over the whole form while a search runs; being on top it takes the clicks.
    Panel1 = new QLabel(QString::fromUtf8("努力搜索中..."), this);
    Panel1->setObjectName("Panel1");
    Panel1->setAlignment(Qt::AlignCenter);
    Panel1->setAutoFillBackground(true);
    Panel1->hide();

    connect(btnSelAll, &QPushButton::clicked, this, [this] { btnSelAllClick(true); });
    connect(btnNoSel, &QPushButton::clicked, this, [this] { btnSelAllClick(false); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { btnRefreshClick(); });
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // The default credentials fill the fields in advance; the user may change them before adding.
    edtUser->setText(Q(KtClient::DefaultUser()));
    edtPass->setText(Q(KtClient::DefaultPassword()));
    CFormTexts texts;
    texts.Load(KtClient::GetLangDir() + "client.xml", "LanSearch", false);
    // Texts from the language file replace the built-in ones only when the form's section has
    // controls: index 0 is the title, 1 to 3 the headers, 4 to 8 the five buttons in this order, 9
    // and 10 the labels and 11 the busy text.
    if (!texts.Controls().empty()) {
        setWindowTitle(Q(texts.Control(0)));
        lvDev->setHeaderLabels({Q(texts.Control(1)), Q(texts.Control(2)), Q(texts.Control(3))});
        int i = 4;
        for (QAbstractButton* b : {btnSelAll, btnNoSel, btnRefresh, btnOk, btnCancel})
            b->setText(Q(texts.Control(i++)));
        lblUser->setText(Q(texts.Control(9)));
        lblPass->setText(Q(texts.Control(10)));
        Panel1->setText(Q(texts.Control(11)));
    }
    m_others = texts.Others();
    // Fallback messages by index: 0 is the suffix of a stored camera's row, 1 the empty-input
    // warning and 2 the no-camera warning.
    if (m_others.empty()) m_others = {"已添加", "输入不能为空", "请选择一个摄像机"};
    // Warn is a replaceable property, so the message box can be swapped for something else.
    Warn = [this](const QString& text) { QMessageBox::warning(this, QString(), text); };
}

TLanSearch::~TLanSearch() {
    if (m_search.joinable()) m_search.join();  // the search ends by itself after its window
}

QString TLanSearch::Other(int index) const {
    return Q(CFormTexts::At(m_others, index));
}

bool TLanSearch::IsAdded(const QTreeWidgetItem* row) {
    return row->data(0, kAddedRole).toBool();
}

void TLanSearch::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (e->spontaneous()) return;  // a window un-minimised is not a new showing
    {
        // Old results and rows are cleared and the busy cover is raised before the search starts,
        // so nothing from an earlier showing appears.
        RbUtility::Thread::ScopedLocker guard(m_result.lock);
        m_result.devices.clear();
        m_result.onvif.clear();
    }
    lvDev->clear();
    Panel1->setGeometry(rect());
    Panel1->raise();
    Panel1->show();
    // The search starts from a posted event, so it runs only after the dialog has finished showing
    // and control is back in the event loop.
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_AFTER_SHOW)));
}

bool TLanSearch::event(QEvent* e) {
    if (e->type() == QEvent::Type(WM_AFTER_SHOW)) {
        // Clicking the button goes through btnRefreshClick and its guard against a second search.
        btnRefresh->click();
        return true;
    }
    return QDialog::event(e);
}

void TLanSearch::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // Keeps the busy cover over the whole form.
    Panel1->setGeometry(rect());
}

void TLanSearch::btnRefreshClick() {
    // Guards against a second search starting while the nested event loop below runs.
    if (m_searching) return;
    m_searching = true;
    // Addresses given to the constructor take precedence; when there are none, the machine's own
    // addresses are read now.
    std::vector<std::string> addrs = m_localAddrs.empty() ? GetLocalAddresses() : m_localAddrs;
    Panel1->setGeometry(rect());
    Panel1->raise();
    Panel1->show();
    // Disabled so that nothing changes the list or the credentials while the search runs; Cancel
    // stays enabled.
    for (QWidget* w :
         std::initializer_list<QWidget*>{btnSelAll, btnNoSel, btnRefresh, btnOk, edtUser, edtPass})
        w->setEnabled(false);
    {
        RbUtility::Thread::ScopedLocker guard(m_result.lock);
        m_result.devices.clear();
        m_result.onvif.clear();
    }
    // The search threads run for their window while this loop keeps the
    // window painted; the map is read only after they all ended.
    QEventLoop wait;
    // Lives in this stack frame and stays valid for the thread, because the frame does not return
    // before the thread is joined.
    struct Search {
        TLanSearch* dialog;
        std::vector<std::string> addrs;
        QEventLoop* wait;
    } search{this, addrs, &wait};
    const bool started = KtClient::StartThread(
        m_search,
        +[](Search* s) {
            RunLanSearch(s->addrs, &s->dialog->m_result, s->dialog->m_settings);
            // The quit is queued to the interface thread, where the loop lives; if it is posted
            // before exec starts, it waits in the queue and ends the loop as soon as the loop
            // runs.
            QMetaObject::invokeMethod(
                s->wait, [w = s->wait] { w->quit(); }, Qt::QueuedConnection);
        },
        &search);
    // Without its thread the search finds nothing; the dialog stays usable.
    if (started) {
        wait.exec();
        // Joined here, so m_result is no longer written when FillList reads it without the lock.
        m_search.join();
    }
    FillList();
    for (QWidget* w :
         std::initializer_list<QWidget*>{btnSelAll, btnNoSel, btnRefresh, btnOk, edtUser, edtPass})
        w->setEnabled(true);
    Panel1->hide();
    m_searching = false;
}

void TLanSearch::FillList() {
    lvDev->clear();
    int number = 0;
    for (const auto& [uid, info] : m_result.devices) {
        // Entries whose record byte at offset 33 is above kMaxListedKind are skipped and take no
        // number.
        if (info.record[33] > kMaxListedKind) continue;
        const bool added = StoreHas(uid);
        // strnlen bounds the copy by the array's size, so an address without a terminator is not
        // read past its end.
        const std::string address(info.address, strnlen(info.address, sizeof(info.address)));
        auto* row = new QTreeWidgetItem(lvDev);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        row->setData(0, kAddedRole, added);
        // New cameras start checked and stored ones unchecked; a stored camera's address is
        // followed by Other(0) in brackets.
        row->setCheckState(0, added ? Qt::Unchecked : Qt::Checked);
        row->setText(0, QString::number(++number));
        row->setText(1, Q(uid));
        row->setText(2, added ? QString("%1(%2)").arg(Q(address), Other(0)) : Q(address));
    }
    // ONVIF cameras (other makers', or ours serving ONVIF) after ours; added by their stream address.
    for (const auto& [service, device] : m_result.onvif) {
        auto* row = new QTreeWidgetItem(lvDev);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        row->setData(0, kAddedRole, false);
        row->setData(0, kOnvifRole, Q(service));
        // The bare name is kept as data in column 1, because that column's text carries the
        // "ONVIF: " prefix; CheckedOnvif reads the name back from here.
        row->setData(1, Qt::UserRole, Q(device.name));
        // ONVIF rows start unchecked.
        row->setCheckState(0, Qt::Unchecked);
        row->setText(0, QString::number(++number));
        row->setText(1, "ONVIF: " + Q(device.name));
        row->setText(2, Q(device.address));
    }
}

void TLanSearch::btnSelAllClick(bool check) {
    for (int i = 0; i < lvDev->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvDev->topLevelItem(i);
        // "All" means our cameras; an ONVIF camera is checked by itself.
        const bool onvif = !row->data(0, kOnvifRole).isNull();
        // Unchecking clears every row; checking sets only new, non-ONVIF rows and clears all
        // others, including ONVIF rows the user checked.
        row->setCheckState(0, check && !IsAdded(row) && !onvif ? Qt::Checked : Qt::Unchecked);
    }
}

std::vector<std::string> TLanSearch::CheckedNewUids() const {
    std::vector<std::string> uids;
    for (int i = 0; i < lvDev->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvDev->topLevelItem(i);
        // The UID is read back from column 1's text; stored and ONVIF rows are never returned,
        // even when checked.
        if (row->checkState(0) == Qt::Checked && !IsAdded(row) && row->data(0, kOnvifRole).isNull())
            uids.push_back(row->text(1).trimmed().toStdString());
    }
    return uids;
}

std::vector<tagOnvifDevice> TLanSearch::CheckedOnvif() const {
    std::vector<tagOnvifDevice> devices;
    for (int i = 0; i < lvDev->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvDev->topLevelItem(i);
        // No stored test applies here, because every ONVIF row is marked as not added.
        if (row->checkState(0) != Qt::Checked || row->data(0, kOnvifRole).isNull()) continue;
        tagOnvifDevice device;
        device.service = row->data(0, kOnvifRole).toString().toStdString();
        device.name = row->data(1, Qt::UserRole).toString().toStdString();
        // Column 2 holds the address unchanged, since ONVIF rows never get the stored suffix.
        device.address = row->text(2).toStdString();
        devices.push_back(device);
    }
    return devices;
}

std::string TLanSearch::User() const {
    return edtUser->text().trimmed().toStdString();
}

std::string TLanSearch::Password() const {
    // The password is trimmed as well, so leading and trailing spaces are dropped.
    return edtPass->text().trimmed().toStdString();
}

void TLanSearch::btnOkClick() {
    const bool noUser = User().empty(), noPass = Password().empty();
    if (noUser || noPass) {
        (noPass ? edtPass : edtUser)->setFocus();
        Warn(Other(1));
        return;
    }
    // Accepts when at least one new camera or one ONVIF camera is checked, leaving the choice
    // readable through CheckedNewUids, CheckedOnvif, User and Password.
    if (!CheckedNewUids().empty() || !CheckedOnvif().empty()) {
        accept();
        return;
    }
    Warn(Other(2));
}
