// Device configuration dialog.
#include "KtClient/ui/Config.h"

#include <curl/curl.h>
#include <json/json.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/core/SysSettings.h"
#include "KtClient/link/RDTChannel.h"
#include "KtClient/link/tutk_net.h"

using namespace ioctrl;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The whole string is a decimal integer (optional sign), as the update server writes its numbers.
bool ReadInt64(const std::string& text, int64_t& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // A leading '+' is skipped because std::from_chars does not take one. For example, "+12" gives
    // 12, "12a" fails because parsing stops before the end, and "" or "+" alone fail on the begin
    // != end check.
    if (begin != end && *begin == '+') ++begin;
    const auto [at, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && at == end && begin != end;
}

// A time of a reply as an edit shows it: values past the day are cut to its last minute.
QTime DayTime(uint32_t hour, uint32_t minute) {
    // Any hour of 24 or more gives 23:59, whatever the minute.
    if (hour >= 24) return QTime(23, 59);
    // Minutes past 59 are held inside the hour: hour 8, minute 75 shows as 8:59.
    return QTime(int(hour), int(std::min<uint32_t>(minute, 59)));
}

QLabel* Label(const char* name, const char* text, QWidget* parent) {
    // Each label is centred, and its text is read as a UTF-8 literal.
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QPushButton* Button(const char* name, const char* text, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(name);
    return b;
}

QCheckBox* Check(const char* name, const char* text, QWidget* parent) {
    auto* c = new QCheckBox(QString::fromUtf8(text), parent);
    c->setObjectName(name);
    return c;
}

// With infoTip set, the edit takes the tooltip's base and text colours, so the TF card fields look
// like status readouts rather than inputs.
QLineEdit* ReadOnly(const char* name, QWidget* parent, bool infoTip) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setReadOnly(true);
    if (infoTip) {
        QPalette p = e->palette();
        p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
        p.setColor(QPalette::Text, p.color(QPalette::ToolTipText));
        e->setPalette(p);
    }
    return e;
}

QTimeEdit* TimeEdit(const char* name, QWidget* parent) {
    auto* t = new QTimeEdit(parent);
    t->setObjectName(name);
    return t;
}

// Tabs get their indices in call order. pgcConfigChange depends on that order: Wi-Fi 0, alarm 1,
// record 2, sound 3, TF 4, time 5, password 6, firmware 7.
QWidget* Page(const char* name, QTabWidget* tabs, const char* caption) {
    auto* w = new QWidget(tabs);
    w->setObjectName(name);
    tabs->addTab(w, QString::fromUtf8(caption));
    return w;
}

// A secret edit echoes bullets; the box beside it shows the text while checked.
QCheckBox* ShowToggle(const char* name, QLineEdit* edit, QWidget* parent) {
    edit->setEchoMode(QLineEdit::Password);
    auto* show = new QCheckBox(parent);
    show->setObjectName(name);
    show->setToolTip("Show password");
    QObject::connect(show, &QCheckBox::toggled, edit,
                     [edit](bool on) { edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    return show;
}

// libcurl write callback that appends each chunk to the std::string passed through
// CURLOPT_WRITEDATA.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    constexpr size_t kMaxBody = 64 * 1024;  // an update answer is a few dozen bytes
    // Returning fewer bytes than were handed in makes libcurl end the transfer with a write error,
    // so an answer over 64 KiB makes AskUpdateServer report failure.
    if (body->size() + n > kMaxBody) return 0;
    body->append(data, n);
    return n;
}

}  // namespace

// Builds the eight tabs in a fixed order, the busy overlay, both timers and the two dialog hooks,
// then loads texts and wires every button and timer.
TConfig::TConfig(QWidget* parent, CTutkNet& net) : QDialog(parent), m_net(net) {
    setObjectName("Config");
    setWindowTitle(QString::fromUtf8("配置"));
    setFixedSize(616, 492);
    // When the current language names a font family, that family goes first and the dialog's own
    // family stays as the fallback.
    const KtClient::FontChoice choice = KtClient::SetFontCharset(KtClient::LangId());
    if (!choice.family.empty()) {
        QFont f = font();
        f.setFamilies({Q(choice.family), f.family()});
        setFont(f);
    }
    auto* root = new QVBoxLayout(this);
    pgcConfig = new QTabWidget(this);
    pgcConfig->setObjectName("pgcConfig");
    root->addWidget(pgcConfig);

    // Index 0: opening this tab sends IOCTRL_WIFI_LIST_REQ, and the reply fills the list.
    tsWifi = Page("tsWifi", pgcConfig, "Wi-Fi设置");
    {
        auto* g = new QGridLayout(tsWifi);
        lvWiFi = new QTreeWidget(tsWifi);
        lvWiFi->setObjectName("lvWiFi");
        lvWiFi->setColumnCount(2);
        lvWiFi->setHeaderLabels({"SSID", QString::fromUtf8("信号强度")});
        lvWiFi->setColumnWidth(0, 300);
        lvWiFi->setColumnWidth(1, 228);
        lvWiFi->setRootIsDecorated(false);
        lvWiFi->setEditTriggers(QAbstractItemView::NoEditTriggers);
        lvWiFi->setSelectionBehavior(QAbstractItemView::SelectRows);
        lvWiFi->setSelectionMode(QAbstractItemView::SingleSelection);
        lvWiFi->setStyleSheet(
            "QTreeWidget::item { border-right: 1px solid palette(mid); "
            "border-bottom: 1px solid palette(mid); }");
        // The chosen network stays marked while the password edit has the focus.
        QPalette p = lvWiFi->palette();
        p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
        p.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   p.color(QPalette::Active, QPalette::HighlightedText));
        lvWiFi->setPalette(p);
        RzLabel8 = Label("RzLabel8", "密码", tsWifi);
        edtWifiPass = new QLineEdit(tsWifi);
        edtWifiPass->setObjectName("edtWifiPass");
        // The edit counts QString characters, not bytes, so btnWifiApplyClick also cuts the UTF-8
        // text to 31 with CutUtf8.
        edtWifiPass->setMaxLength(31);
        QCheckBox* show = ShowToggle("chkShowWifiPass", edtWifiPass, tsWifi);
        btnWifiApply = Button("btnWifiApply", "应用", tsWifi);
        g->addWidget(lvWiFi, 0, 0, 1, 4);
        g->addWidget(RzLabel8, 1, 0);
        g->addWidget(edtWifiPass, 1, 1);
        g->addWidget(show, 1, 2);
        g->addWidget(btnWifiApply, 1, 3);
    }

    tsAlarm = Page("tsAlarm", pgcConfig, "报警设置");
    {
        auto* g = new QGridLayout(tsAlarm);
        chkAlarm = Check("chkAlarm", "开启", tsAlarm);
        lbl1 = Label("lbl1", "灵敏度", tsAlarm);
        cbbAlarmLevel = new QComboBox(tsAlarm);
        cbbAlarmLevel->setObjectName("cbbAlarmLevel");
        // The item index is sent as the alarm sensitivity byte; the default, index 2, is the
        // middle of the five levels.
        for (const char* t : {"极低", "低", "中", "高", "极高"}) cbbAlarmLevel->addItem(QString::fromUtf8(t));
        cbbAlarmLevel->setCurrentIndex(2);
        RzGroupBox3 = new QGroupBox(QString::fromUtf8("关联任务"), tsAlarm);
        RzGroupBox3->setObjectName("RzGroupBox3");
        auto* g3 = new QVBoxLayout(RzGroupBox3);
        chkTrigAudioOut = Check("chkTrigAudioOut", "触发蜂鸣器", RzGroupBox3);
        chkTrigRec = Check("chkTrigRec", "触发录像", RzGroupBox3);
        chkTrigPushMsg = Check("chkTrigPushMsg", "触发消息推送", RzGroupBox3);
        g3->addWidget(chkTrigAudioOut);
        g3->addWidget(chkTrigRec);
        g3->addWidget(chkTrigPushMsg);
        RzGroupBox4 = new QGroupBox(QString::fromUtf8("时间段"), tsAlarm);
        RzGroupBox4->setObjectName("RzGroupBox4");
        auto* g4 = new QGridLayout(RzGroupBox4);
        RzLabel6 = Label("RzLabel6", "开始时间", RzGroupBox4);
        edtAlarmBeg = TimeEdit("edtAlarmBeg", RzGroupBox4);
        RzLabel7 = Label("RzLabel7", "结束时间", RzGroupBox4);
        edtAlarmEnd = TimeEdit("edtAlarmEnd", RzGroupBox4);
        g4->addWidget(RzLabel6, 0, 0);
        g4->addWidget(edtAlarmBeg, 0, 1);
        g4->addWidget(RzLabel7, 1, 0);
        g4->addWidget(edtAlarmEnd, 1, 1);
        btnAlarmApply = Button("btnAlarmApply", "应用", tsAlarm);
        g->addWidget(chkAlarm, 0, 0);
        g->addWidget(lbl1, 1, 0);
        g->addWidget(cbbAlarmLevel, 1, 1);
        g->addWidget(RzGroupBox3, 2, 0, 1, 2);
        g->addWidget(RzGroupBox4, 3, 0, 1, 2);
        g->addWidget(btnAlarmApply, 4, 1);
    }

    tsRecord = Page("tsRecord", pgcConfig, "录像设置");
    {
        auto* g = new QGridLayout(tsRecord);
        chkRec = Check("chkRec", "开启", tsRecord);
        lblRecBeg = Label("lblRecBeg", "开始时间", tsRecord);
        edtRecBeg = TimeEdit("edtRecBeg", tsRecord);
        RzLabel5 = Label("RzLabel5", "结束时间", tsRecord);
        edtRecEnd = TimeEdit("edtRecEnd", tsRecord);
        btnRecApply = Button("btnRecApply", "应用", tsRecord);
        g->addWidget(chkRec, 0, 0);
        g->addWidget(lblRecBeg, 1, 0);
        g->addWidget(edtRecBeg, 1, 1);
        g->addWidget(RzLabel5, 2, 0);
        g->addWidget(edtRecEnd, 2, 1);
        g->addWidget(btnRecApply, 3, 1);
        g->setRowStretch(4, 1);
    }

    tsSound = Page("tsSound", pgcConfig, "声音设置");
    {
        auto* g = new QGridLayout(tsSound);
        chkSoundIn = Check("chkSoundIn", "麦克风", tsSound);
        chkSoundOut = Check("chkSoundOut", "喇叭", tsSound);
        btnSoundApply = Button("btnSoundApply", "应用", tsSound);
        g->addWidget(chkSoundIn, 0, 0);
        g->addWidget(chkSoundOut, 1, 0);
        g->addWidget(btnSoundApply, 2, 1);
        g->setRowStretch(3, 1);
    }

    tsTF = Page("tsTF", pgcConfig, "TF卡管理");
    {
        auto* g = new QGridLayout(tsTF);
        RzLabel2 = Label("RzLabel2", "状态", tsTF);
        // The three TF fields only show what IOCTRL_TF_STATUS_RESP reports.
        edtTFStat = ReadOnly("edtTFStat", tsTF, true);
        RzLabel3 = Label("RzLabel3", "容量", tsTF);
        edtTFTotal = ReadOnly("edtTFTotal", tsTF, true);
        RzLabel4 = Label("RzLabel4", "可用空间", tsTF);
        edtTFFree = ReadOnly("edtTFFree", tsTF, true);
        btnTFFormat = Button("btnTFFormat", "格式化", tsTF);
        g->addWidget(RzLabel2, 0, 0);
        g->addWidget(edtTFStat, 0, 1);
        g->addWidget(RzLabel3, 1, 0);
        g->addWidget(edtTFTotal, 1, 1);
        g->addWidget(RzLabel4, 2, 0);
        g->addWidget(edtTFFree, 2, 1);
        g->addWidget(btnTFFormat, 3, 1);
        g->setRowStretch(4, 1);
    }

    tsTime = Page("tsTime", pgcConfig, "时区同步");
    {
        auto* g = new QGridLayout(tsTime);
        RzLabel1 = Label("RzLabel1", "时区", tsTime);
        cbbTimeZone = new QComboBox(tsTime);
        cbbTimeZone->setObjectName("cbbTimeZone");
        btnTZApply = Button("btnTZApply", "应用", tsTime);
        g->addWidget(RzLabel1, 0, 0);
        g->addWidget(cbbTimeZone, 0, 1);
        g->addWidget(btnTZApply, 1, 1);
        g->setRowStretch(2, 1);
    }

    tsPass = Page("tsPass", pgcConfig, "密码设置");
    {
        auto* g = new QGridLayout(tsPass);
        lblUser = Label("lblUser", "用户名", tsPass);
        edtUser = ReadOnly("edtUser", tsPass, false);
        lblPass = Label("lblPass", "密码", tsPass);
        edtPass = new CAsciiEdit(tsPass);
        edtPass->setObjectName("edtPass");
        edtPass->setMaxLength(31);
        chkShowPass = ShowToggle("chkShowPass", edtPass, tsPass);
        btnPassApply = Button("btnPassApply", "应用", tsPass);
        g->addWidget(lblUser, 0, 0);
        g->addWidget(edtUser, 0, 1);
        g->addWidget(lblPass, 1, 0);
        g->addWidget(edtPass, 1, 1);
        g->addWidget(chkShowPass, 1, 2);
        g->addWidget(btnPassApply, 2, 1);
        g->setRowStretch(3, 1);
    }

    tsFW = Page("tsFW", pgcConfig, "固件升级");
    {
        auto* g = new QGridLayout(tsFW);
        lblID = Label("lblID", "ID", tsFW);
        edtID = ReadOnly("edtID", tsFW, false);
        lblModel = Label("lblModel", "产品型号", tsFW);
        edtModel = ReadOnly("edtModel", tsFW, false);
        lblVer = Label("lblVer", "固件版本", tsFW);
        edtVer = ReadOnly("edtVer", tsFW, false);
        btnReboot = Button("btnReboot", "重启", tsFW);
        btnUpdate = Button("btnUpdate", "在线升级", tsFW);
        // Online update starts off and only CheckUpdate's answer can enable it.
        btnUpdate->setEnabled(false);
        btnFWUpload = Button("btnFWUpload", "固件上传...", tsFW);
        btnFWUpload->setVisible(false);
        btnMusicUp = Button("btnMusicUp", "音乐上传...", tsFW);
        btnMusicUp->setVisible(false);
        g->addWidget(lblID, 0, 0);
        g->addWidget(edtID, 0, 1, 1, 3);
        g->addWidget(lblModel, 1, 0);
        g->addWidget(edtModel, 1, 1, 1, 3);
        g->addWidget(lblVer, 2, 0);
        g->addWidget(edtVer, 2, 1, 1, 3);
        g->addWidget(btnReboot, 3, 0);
        g->addWidget(btnUpdate, 3, 1);
        g->addWidget(btnFWUpload, 3, 2);
        g->addWidget(btnMusicUp, 3, 3);
        g->setRowStretch(4, 1);
    }

    // The busy overlay lies over the whole form, outside the layout.
    pnlInfo = new QFrame(this);
    pnlInfo->setObjectName("pnlInfo");
    pnlInfo->setAutoFillBackground(true);
    pnlInfo->setFrameShape(QFrame::Panel);
    {
        auto* v = new QVBoxLayout(pnlInfo);
        lblInfo = new QLabel(QString::fromUtf8("操作中..."), pnlInfo);
        lblInfo->setObjectName("lblInfo");
        lblInfo->setAlignment(Qt::AlignCenter);
        QFont f = lblInfo->font();
        f.setPointSize(23);
        lblInfo->setFont(f);
        rzprgrsbrProgress = new QProgressBar(pnlInfo);
        rzprgrsbrProgress->setObjectName("rzprgrsbrProgress");
        rzprgrsbrProgress->setRange(0, 100);
        rzprgrsbrProgress->setVisible(false);
        v->addStretch(1);
        v->addWidget(lblInfo);
        v->addWidget(rzprgrsbrProgress);
        v->addStretch(1);
    }
    // The overlay is not in any layout, so it is sized to the whole dialog by hand, here and in
    // resizeEvent and ShowBusy.
    pnlInfo->setGeometry(rect());
    pnlInfo->setVisible(false);

    tmrTF = new QTimer(this);
    tmrTF->setObjectName("tmrTF");
    // While a card is formatting, each tick asks the camera for its TF status again.
    tmrTF->setInterval(1000);
    tmrUpload = new QTimer(this);
    tmrUpload->setObjectName("tmrUpload");
    // Once a second the upload timer reads the RDT channel's progress and checks whether the
    // channel is finished.
    tmrUpload->setInterval(1000);

    // Modal box with a single Ok button; Msg routes every status message through it.
    Message = [this](QMessageBox::Icon icon, const QString& text) {
        QMessageBox box(icon, QString(), text, QMessageBox::Ok, this);
        box.exec();
    };
    // File picker for btnFWUploadClick: music picks *.mp3, otherwise *.bin.
    ChooseFile = [this](bool music) {
        QFileDialog dlg(this);
        dlg.setObjectName("dlgOpen1");
        dlg.setFileMode(QFileDialog::ExistingFile);
        dlg.setDefaultSuffix(music ? "mp3" : "bin");
        dlg.setNameFilter(music ? "mp3 (*.mp3)" : "bin (*.bin)");
        // Cancelling, or picking no file, yields an empty QString, and btnFWUploadClick takes that
        // as nothing to do.
        return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                 : QString();
    };
    // An empty update base URL keeps the online update check off; see CheckUpdate.
    m_baseUrl = LoadSysSettings(KtClient::GetSysSettingsPath()).updateBaseUrl;

    // FormCreate runs before the connections below. Its setCurrentWidget(tsFW), and the tab
    // changes during construction, therefore reach no handler and send no request.
    FormCreate();

    // Every tab switch asks the camera for that tab's current settings.
    connect(pgcConfig, &QTabWidget::currentChanged, this, [this](int i) { pgcConfigChange(i); });
    connect(btnWifiApply, &QPushButton::clicked, this, [this] { btnWifiApplyClick(); });
    connect(btnAlarmApply, &QPushButton::clicked, this, [this] { btnAlarmApplyClick(); });
    connect(btnRecApply, &QPushButton::clicked, this, [this] { btnRecApplyClick(); });
    connect(btnSoundApply, &QPushButton::clicked, this, [this] { btnSoundApplyClick(); });
    connect(btnTFFormat, &QPushButton::clicked, this, [this] { btnTFFormatClick(); });
    connect(btnTZApply, &QPushButton::clicked, this, [this] { btnTZApplyClick(); });
    connect(btnPassApply, &QPushButton::clicked, this, [this] { btnPassApplyClick(); });
    connect(btnReboot, &QPushButton::clicked, this, [this] { btnRebootClick(); });
    connect(btnUpdate, &QPushButton::clicked, this, [this] { btnUpdateClick(); });
    connect(btnFWUpload, &QPushButton::clicked, this, [this] { btnFWUploadClick(false); });
    connect(btnMusicUp, &QPushButton::clicked, this, [this] { btnFWUploadClick(true); });
    connect(tmrTF, &QTimer::timeout, this, [this] { tmrTFTimer(); });
    connect(tmrUpload, &QTimer::timeout, this, [this] { tmrUploadTimer(); });
}

TConfig::~TConfig() {
    // The destructor also calls FormClose, so the timers stop and the upload channel is dropped
    // even when no close event came first.
    FormClose();
}

void TConfig::FormCreate() {
    CFormTexts texts;
    // Texts come from the "Config" section of the language file. The defaults below fill in
    // messages and TF state names that the file lacks.
    texts.Load(KtClient::GetLangDir() + "client.xml", "Config", false);
    // Msg indexes this order: 0 success, 1 failure, 2 empty password, 3 empty input, 4 no SSID
    // chosen.
    texts.DefaultMsgs({"操作成功!", "操作失败!", "密码不能为空!", "输入不能为空!", "请选择一个SSID!"});
    // A device TF state value indexes this list: 0 card missing, 1 normal, 2 unformatted, 3
    // formatted, 4 read-only, 5 formatting.
    texts.DefaultOthers({"卡不存在", "正常", "未格式化", "格式化OK", "只读", "正在格式化"});
    m_msgs = texts.Msgs();
    m_tfStates = texts.Others();
    // If the file has no control texts, every built-in Chinese caption stays as built.
    if (!texts.Controls().empty()) {
        auto t = [&](int i) { return Q(texts.Control(i)); };
        setWindowTitle(t(0));
        // Pairs each tab page with the control-text index of its caption.
        const std::vector<std::pair<QWidget*, int>> pages = {{tsFW, 1},     {tsPass, 6},   {tsTime, 10},
                                                             {tsTF, 12},    {tsSound, 17}, {tsRecord, 20},
                                                             {tsAlarm, 24}, {tsWifi, 35}};
        for (const auto& [page, i] : pages) pgcConfig->setTabText(pgcConfig->indexOf(page), t(i));
        lblModel->setText(t(2));
        lblVer->setText(t(3));
        btnReboot->setText(t(4));
        btnUpdate->setText(t(5));
        lblUser->setText(t(7));
        lblPass->setText(t(8));
        btnPassApply->setText(t(9));
        RzLabel1->setText(t(11));
        RzLabel2->setText(t(13));
        RzLabel3->setText(t(14));
        RzLabel4->setText(t(15));
        btnTFFormat->setText(t(16));
        chkSoundIn->setText(t(18));
        chkSoundOut->setText(t(19));
        chkRec->setText(t(21));
        lblRecBeg->setText(t(22));
        RzLabel5->setText(t(23));
        lbl1->setText(t(25));
        for (int i = 0; i < 5; ++i) cbbAlarmLevel->setItemText(i, t(26 + i));
        RzGroupBox3->setTitle(t(31));
        chkTrigAudioOut->setText(t(32));
        chkTrigRec->setText(t(33));
        chkTrigPushMsg->setText(t(34));
        lvWiFi->headerItem()->setText(1, t(36));
        lblInfo->setText(t(37));
        btnFWUpload->setText(t(38));
        btnMusicUp->setText(t(39));
        // The other Apply buttons and the repeated captions reuse texts that were set above, so
        // one entry in the file covers each of them.
        for (QPushButton* b : {btnTZApply, btnSoundApply, btnRecApply, btnAlarmApply, btnWifiApply})
            b->setText(btnPassApply->text());
        chkAlarm->setText(chkRec->text());
        RzLabel6->setText(lblRecBeg->text());
        RzLabel7->setText(RzLabel5->text());
        RzLabel8->setText(lblPass->text());
        // Files that predate the alarm page's time span box leave its built-in title.
        if (texts.Controls().size() > 40) RzGroupBox4->setTitle(t(40));
    }
    // The dialog opens on the firmware tab, index 7, which sends no request.
    pgcConfig->setCurrentWidget(tsFW);
}

void TConfig::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // m_shown limits centring and FormShow to the first show, so showing the dialog again keeps
    // what the user has edited.
    if (m_shown) return;
    m_shown = true;
    // The dialog is centred on the parent's top-level window, not on the parent widget itself.
    if (parentWidget()) move(parentWidget()->window()->geometry().center() - rect().center());
    FormShow();
}

void TConfig::FormShow() {
    edtID->setText(Q(m_uid));
    // If the device is unknown, model, version and user stay empty; CheckUpdate stops for the same
    // reason.
    if (auto node = m_net.findDevice(m_uid)) {
        const tagDevInfo info = node->devInfo();
        edtModel->setText(Q(info.model));
        edtVer->setText(Q(info.version));
        edtUser->setText(Q(node->user()));
    }
    CheckUpdate();
    cbbTimeZone->clear();
    // The list is rebuilt on each FormShow. Offset 480 is preselected, shown by TimeZoneText as
    // "GMT +08:00", until IOCTRL_TIMEZONE_GET_RESP picks the device's own zone.
    for (int offset : TimeZoneOffsets()) {
        cbbTimeZone->addItem(TimeZoneText(offset), offset);
        if (offset == 480) cbbTimeZone->setCurrentIndex(cbbTimeZone->count() - 1);
    }
    for (QTimeEdit* t : {edtRecBeg, edtRecEnd, edtAlarmBeg, edtAlarmEnd}) t->setDisplayFormat("h:mm");
    // The alarm and record edits show the whole day, 0:00 to 23:59, until the device's reply
    // replaces them.
    edtRecBeg->setTime(QTime(0, 0));
    edtAlarmBeg->setTime(QTime(0, 0));
    edtRecEnd->setTime(QTime(23, 59));
    edtAlarmEnd->setTime(QTime(23, 59));
}

void TConfig::closeEvent(QCloseEvent* e) {
    FormClose();
    QDialog::closeEvent(e);
}

void TConfig::FormClose() {
    // FormClose runs from both closeEvent and the destructor, and each step can be repeated
    // without harm.
    tmrUpload->stop();
    tmrTF->stop();
    m_upload.reset();
}

void TConfig::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // The size is fixed, but the overlay still follows rect() on any resize.
    pnlInfo->setGeometry(rect());
}

void TConfig::ShowBusy() {
    // Raising the overlay keeps it over the tab widget, so input to the tabs is covered until
    // HideBusy.
    pnlInfo->setGeometry(rect());
    pnlInfo->show();
    pnlInfo->raise();
}

void TConfig::HideBusy() {
    // The progress bar is hidden too, so the next ShowBusy shows only the label until StartUpload
    // shows the bar again.
    rzprgrsbrProgress->hide();
    pnlInfo->hide();
}

QString TConfig::TimeZoneText(int offsetMinutes) {
    // Hours keep their sign through integer division, and minutes come from the absolute value:
    // -330 gives "GMT -05:30" and 480 gives "GMT +08:00".
    return QString::asprintf("GMT %+.2d:%.2d", offsetMinutes / 60, std::abs(offsetMinutes) % 60);
}

void TConfig::Send(uint32_t type, const std::vector<uint8_t>& payload) {
    // Posts the message to this dialog's device by uid; the matching *_RESP types are handled in
    // OnDevMsg.
    m_net.postIOMsg(m_uid, type, payload.data(), int(payload.size()));
}

void TConfig::Msg(QMessageBox::Icon icon, int index) {
    // The index selects one of the texts FormCreate loaded into m_msgs.
    Message(icon, Q(CFormTexts::At(m_msgs, index)));
}

void TConfig::pgcConfigChange(int index) {
    // Each array position equals a tab index for the first six tabs. The password and firmware
    // tabs, 6 and 7, fall outside the array and send nothing.
    static const uint32_t kRequests[] = {IOCTRL_WIFI_LIST_REQ, IOCTRL_ALARM_GET_REQ, IOCTRL_RECORD_GET_REQ,
                                         IOCTRL_SOUND_GET_REQ, IOCTRL_TF_STATUS_REQ, IOCTRL_TIMEZONE_GET_REQ};
    // The Wi-Fi list is emptied on every visit, so btnWifiApplyClick cannot pick a network from an
    // earlier scan before the new reply fills m_aps.
    if (pgcConfig->widget(index) == tsWifi) {
        m_aps.clear();
        lvWiFi->clear();
    }
    if (index < 0 || index >= int(std::size(kRequests))) return;
    Send(kRequests[index]);
    // The overlay stays until the handler for the matching reply calls HideBusy; nothing here
    // times it out.
    ShowBusy();
}

void TConfig::OnDevMsg(int type, const uint8_t* data, int length) {
    // A negative length is decoded as an empty reply.
    const size_t size = length > 0 ? size_t(length) : 0;
    switch (uint32_t(type)) {
        case IOCTRL_WIFI_LIST_RESP: {
            HideBusy();
            std::vector<SWifiAp> aps = SWifiList::Decode(data, size).aps;
            // Equal strengths: the later entry of the reply comes first.
            std::reverse(aps.begin(), aps.end());
            // For example, a reply A 50, B 80, C 50 is reversed to C, B, A, and the stable sort
            // gives B 80, C 50, A 50.
            std::stable_sort(aps.begin(), aps.end(),
                             [](const SWifiAp& a, const SWifiAp& b) { return a.signal > b.signal; });
            // m_aps keeps the row order, so a row index in btnWifiApplyClick picks the matching
            // network.
            m_aps = aps;
            lvWiFi->clear();
            for (const SWifiAp& ap : m_aps) {
                auto* row = new QTreeWidgetItem(lvWiFi);
                row->setText(0, QString::fromUtf8(ap.ssid.c_str()));
                row->setText(1, QString::asprintf("%d%%", int(ap.signal)));
            }
            // The first row, the strongest signal, is preselected.
            if (lvWiFi->topLevelItemCount() > 0) lvWiFi->setCurrentItem(lvWiFi->topLevelItem(0));
            return;
        }
        case IOCTRL_WIFI_SET_RESP:
        case IOCTRL_TIME_SET_RESP:
        // Wi-Fi, time and password replies all carry one result code, which ResultBox shows as
        // success or failure.
        case IOCTRL_PASSWORD_SET_RESP: ResultBox(data, length); return;
        case IOCTRL_ALARM_GET_RESP: {
            HideBusy();
            const SAlarm a = SAlarm::Decode(data, size);
            chkAlarm->setChecked(a.enabled != 0);
            edtAlarmBeg->setTime(DayTime(a.startHour, a.startMinute));
            edtAlarmEnd->setTime(DayTime(a.endHour, a.endMinute));
            chkTrigAudioOut->setChecked(a.buzzer != 0);
            chkTrigRec->setChecked(a.record != 0);
            chkTrigPushMsg->setChecked(a.push != 0);
            // A sensitivity past the five levels gives -1 and selects nothing; btnAlarmApplyClick
            // then sends 0.
            cbbAlarmLevel->setCurrentIndex(a.sensitivity < cbbAlarmLevel->count() ? int(a.sensitivity) : -1);
            return;
        }
        case IOCTRL_RECORD_GET_RESP: {
            HideBusy();
            const SRecordSchedule r = SRecordSchedule::Decode(data, size);
            // Any nonzero mode reads as on, but btnRecApplyClick writes 4 for on, so a different
            // mode from the device goes back as 4.
            chkRec->setChecked(r.mode != 0);
            edtRecBeg->setTime(DayTime(r.startHour, r.startMinute));
            edtRecEnd->setTime(DayTime(r.endHour, r.endMinute));
            return;
        }
        case IOCTRL_ALARM_SET_RESP:
        case IOCTRL_RECORD_SET_RESP:
        case IOCTRL_SOUND_SET_RESP:
            HideBusy();
            // These set replies show success without decoding any result.
            Msg(QMessageBox::Information, 0);
            return;
        case IOCTRL_SOUND_GET_RESP: {
            HideBusy();
            const SSound s = SSound::Decode(data, size);
            chkSoundIn->setChecked(s.microphone != 0);
            chkSoundOut->setChecked(s.speaker != 0);
            return;
        }
        case IOCTRL_TF_STATUS_RESP:
            HideBusy();
            // The reply is decoded into STfStatus and ShowTfStatus shows it.
            ShowTfStatus(STfStatus::Decode(data, size));
            return;
        case IOCTRL_TF_FORMAT_RESP:
            HideBusy();
            // A zero result starts the 1-second status polling and locks the format button;
            // ShowTfStatus unlocks it when the state leaves 5.
            if (SFormatResult::Decode(data, size).result == 0) {
                tmrTF->start();
                btnTFFormat->setEnabled(false);
            }
            return;
        case IOCTRL_TIMEZONE_GET_RESP: {
            HideBusy();
            // findData gives -1 for an offset not in the list, which leaves nothing selected;
            // btnTZApplyClick checks for that.
            const int at = cbbTimeZone->findData(STimeZone::Decode(data, size).offsetMinutes);
            cbbTimeZone->setCurrentIndex(at);
            return;
        }
        case IOCTRL_UPDATE_RESP:
            HideBusy();
            Msg(QMessageBox::Information, 0);
            // Once the camera accepts the online update, the dialog closes after the success box.
            close();
            return;
        // The camera's answer to btnFWUploadClick's request opens the data channel in StartUpload.
        case IOCTRL_UPLOAD_RESP: StartUpload(data, length); return;
        default: return;
    }
}

void TConfig::ResultBox(const uint8_t* data, int length) {
    HideBusy();
    // Result 0 is success; any other value shows the failure text.
    if (SResult::Decode(data, length > 0 ? size_t(length) : 0).result == 0)
        Msg(QMessageBox::Information, 0);
    else
        Msg(QMessageBox::Critical, 1);
}

void TConfig::ShowTfStatus(const STfStatus& st) {
    // The state is held to INT_MAX so the int index never turns negative.
    const QString text = Q(CFormTexts::At(m_tfStates, int(std::min<uint32_t>(st.state, 0x7FFFFFFF))));
    // State 5, formatting, shows its progress, for example "<text>: 40%". It keeps the timer
    // polling and blanks both sizes until formatting ends.
    if (st.state == 5) {
        tmrTF->start();
        edtTFStat->setText(QString("%1: %2%").arg(text).arg(st.progress));
        edtTFTotal->clear();
        edtTFFree->clear();
        btnTFFormat->setEnabled(false);
        return;
    }
    // Any other state ends the polling that a format started.
    tmrTF->stop();
    edtTFStat->setText(text);
    // Sizes arrive in MB and are shown divided by 1024 with a "G" suffix.
    edtTFTotal->setText(QString("%1G").arg(st.capacityMB / 1024));
    edtTFFree->setText(QString("%1G").arg(st.freeMB / 1024));
    // State 0, no card by default, leaves nothing to format.
    btnTFFormat->setEnabled(st.state != 0);
}

void TConfig::StartUpload(const uint8_t* data, int length) {
    const STransferReply reply = STransferReply::Decode(data, length > 0 ? size_t(length) : 0);
    // Any earlier channel is dropped before a new one is opened.
    m_upload.reset();
    auto node = m_net.findDevice(m_uid);
    // An upload needs a zero result, a known device and the path that btnFWUploadClick stored.
    if (reply.result == 0 && node && !m_uploadPath.empty()) {
        // The reply names the RDT channel number, and m_upload owns the channel object.
        m_upload.reset(RDTChannel::newRDTChannel(node.get(), int(reply.channel)));
        const std::string name = QFileInfo(Q(m_uploadPath)).fileName().toStdString();
        // The file name sent is the path without its directories.
        if (m_upload && m_upload->startUpload(m_uploadPath, name)) {
            rzprgrsbrProgress->setValue(0);
            rzprgrsbrProgress->show();
            // From here tmrUploadTimer tracks the transfer and ends it.
            tmrUpload->start();
            return;
        }
    }
    // Every failure path ends the same way: no channel, no overlay, and the failure message.
    m_upload.reset();
    HideBusy();
    Msg(QMessageBox::Critical, 1);
}

void TConfig::tmrTFTimer() {
    // Polling tick; the reply comes back through OnDevMsg to ShowTfStatus, which decides whether
    // polling goes on.
    Send(IOCTRL_TF_STATUS_REQ);
}

void TConfig::tmrUploadTimer() {
    if (!m_upload) return;
    // The bar tracks the channel's progress on each tick, within the bar's range of 0 to 100.
    rzprgrsbrProgress->setValue(m_upload->progress());
    if (m_upload->finished() || m_upload->done()) {
        // Only a file the camera acknowledged counts; anything else is a failure the
        // user is told about, and the dialog stays for another try.
        const bool acknowledged = m_upload->done();
        // The channel and timer are dropped before any message box. The box's event loop then
        // cannot run this handler again.
        m_upload.reset();
        tmrUpload->stop();
        HideBusy();
        if (!acknowledged) {
            Msg(QMessageBox::Critical, 1);
            return;
        }
        // Success closes the dialog.
        close();
    }
}

void TConfig::btnWifiApplyClick() {
    // An empty password is rejected before the chosen network is checked.
    if (edtWifiPass->text().isEmpty()) {
        edtWifiPass->setFocus();
        Msg(QMessageBox::Critical, 3);
        return;
    }
    const QTreeWidgetItem* row = lvWiFi->currentItem();
    // A current item that is not selected counts as no choice and gives -1.
    const int index =
        row && row->isSelected() ? lvWiFi->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(row)) : -1;
    // The index is checked against m_aps, which may still be empty if the scan reply has not
    // arrived.
    if (index < 0 || index >= int(m_aps.size())) {
        Msg(QMessageBox::Critical, 4);
        return;
    }
    const SWifiAp& ap = m_aps[size_t(index)];
    SWifiSet set;
    set.ssid = ap.ssid;
    // Mode and encryption type are copied from the scan entry; the user only supplies the
    // password.
    set.mode = ap.mode;
    set.encType = ap.encType;
    // The edit limits characters, so multibyte text can exceed 31 bytes; CutUtf8 applies the 31
    // limit to the UTF-8 text.
    set.password = KtClient::CutUtf8(edtWifiPass->text().toStdString(), 31);
    // The camera answers with IOCTRL_WIFI_SET_RESP, which ResultBox reports.
    Send(IOCTRL_WIFI_SET_REQ, set.Encode());
}

void TConfig::btnAlarmApplyClick() {
    SAlarm a;
    a.enabled = chkAlarm->isChecked() ? 1 : 0;
    // With no level selected, currentIndex is -1, and the clamp sends level 0.
    a.sensitivity = uint8_t(std::max(cbbAlarmLevel->currentIndex(), 0));
    a.buzzer = chkTrigAudioOut->isChecked() ? 1 : 0;
    a.record = chkTrigRec->isChecked() ? 1 : 0;
    a.push = chkTrigPushMsg->isChecked() ? 1 : 0;
    // QTime gives hours 0 to 23 and minutes 0 to 59, so the uint8_t casts lose nothing.
    a.startHour = uint8_t(edtAlarmBeg->time().hour());
    a.startMinute = uint8_t(edtAlarmBeg->time().minute());
    a.endHour = uint8_t(edtAlarmEnd->time().hour());
    a.endMinute = uint8_t(edtAlarmEnd->time().minute());
    Send(IOCTRL_ALARM_SET_REQ, a.Encode());
}

void TConfig::btnRecApplyClick() {
    SRecordSchedule r;
    // On is written as mode 4 and off as 0.
    r.mode = chkRec->isChecked() ? 4 : 0;
    r.startHour = uint32_t(edtRecBeg->time().hour());
    r.startMinute = uint32_t(edtRecBeg->time().minute());
    r.endHour = uint32_t(edtRecEnd->time().hour());
    r.endMinute = uint32_t(edtRecEnd->time().minute());
    Send(IOCTRL_RECORD_SET_REQ, r.Encode());
}

void TConfig::btnSoundApplyClick() {
    // The two flags are microphone, then speaker, in SSound's field order.
    Send(IOCTRL_SOUND_SET_REQ,
         SSound{uint8_t(chkSoundIn->isChecked()), uint8_t(chkSoundOut->isChecked())}.Encode());
}

void TConfig::btnTFFormatClick() {
    // The answer, IOCTRL_TF_FORMAT_RESP, decides whether status polling starts.
    Send(IOCTRL_TF_FORMAT_REQ);
}

void TConfig::btnTZApplyClick() {
    // A reply with an offset the list lacks leaves nothing selected; there is no zone to send then.
    if (cbbTimeZone->currentIndex() < 0) return;
    // The device gets the current UTC time plus the chosen offset in minutes, not local time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    STimeSet t;
    t.year = uint16_t(now.date().year());
    t.month = uint8_t(now.date().month());
    t.day = uint8_t(now.date().day());
    t.hour = uint8_t(now.time().hour());
    t.minute = uint8_t(now.time().minute());
    t.second = uint8_t(now.time().second());
    // The offset comes from the item's data, which FormShow set to the raw minutes.
    t.offsetMinutes = cbbTimeZone->currentData().toInt();
    Send(IOCTRL_TIME_SET_REQ, t.Encode());
}

void TConfig::btnPassApplyClick() {
    // Surrounding spaces are trimmed, so a password of only spaces is rejected with message 2.
    const std::string password = edtPass->text().trimmed().toStdString();
    if (password.empty()) {
        Msg(QMessageBox::Warning, 2);
        return;
    }
    auto node = m_net.findDevice(m_uid);
    // If the device is no longer known, the click does nothing and shows no message.
    if (!node) return;
    // The request carries the current user and password from the device node, followed by the new
    // password.
    Send(IOCTRL_PASSWORD_SET_REQ, SPasswordSet{node->user(), node->password(), password}.Encode());
}

void TConfig::btnRebootClick() {
    // The payload is zero-filled to kRebootReqSize, and the dialog closes at once without waiting
    // for any reply.
    Send(IOCTRL_REBOOT_REQ, std::vector<uint8_t>(kRebootReqSize, 0));
    close();
}

void TConfig::btnUpdateClick() {
    // The camera's IOCTRL_UPDATE_RESP shows success and closes the dialog.
    Send(IOCTRL_UPDATE_REQ, std::vector<uint8_t>(kUpdateReqSize, 0));
}

void TConfig::btnFWUploadClick(bool music) {
    const QString path = ChooseFile(music);
    if (path.isEmpty()) return;
    // The transfer starts only when IOCTRL_UPLOAD_RESP reaches StartUpload, which reads the path
    // stored below.
    Send(IOCTRL_UPLOAD_REQ, std::vector<uint8_t>(kUploadReqSize, 0));
    m_uploadPath = path.toStdString();
    // The overlay stays through the request and the whole transfer, until tmrUploadTimer or
    // StartUpload hides it.
    ShowBusy();
}

void TConfig::OnDeviceState(bool online) {
    // If the device goes offline, the dialog closes, and closeEvent stops the timers and the
    // upload.
    if (!online) close();
}

std::string TConfig::UpdateCheckUrl(const std::string& base, const std::string& uid, const tagDevInfo& info) {
    // Letters, digits and - _ . ~ stay as they are; every other byte becomes %XX. For example,
    // "1.2 b" becomes "1.2%20b" and "/" becomes "%2F".
    auto escape = [](const std::string& value) {
        std::string out;
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += char(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof(hex), "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    // odm and lang go in as decimal numbers without escaping; the text fields are escaped.
    return base + "/api/v1/updatecheck?devid=" + escape(info.devId) + "&cloudid=" + escape(uid) +
           "&curver=" + escape(info.version) + "&model=" + escape(info.model) +
           "&odm=" + std::to_string(info.odm) + "&lang=" + std::to_string(unsigned(info.lang));
}

bool TConfig::NewerFirmware(const std::string& body, const std::string& current) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Text that does not parse, or JSON that is not an object, counts as no newer firmware.
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
        return false;
    const Json::Value& result = root["result"];
    const Json::Value& ver = root["ver"];
    int64_t code = 0, offered = 0, have = 0;
    // "result" must be a JSON string holding 0; a number 0, or "00x", fails.
    if (!result.isString() || !ReadInt64(result.asString(), code) || code != 0) return false;
    if (!ver.isString() || !ReadInt64(ver.asString(), offered)) return false;
    // Both versions must be whole integers: "ver":"105" against current "104" is newer, while a
    // current "1.0.4" fails ReadInt64 and gives false.
    return ReadInt64(current, have) && offered > have;
}

namespace {
// One request to the update server; the answer's body, or false.
bool AskUpdateServer(const std::string& url, std::string& body) {
    // curl_global_init runs once per process, before the first easy handle, whichever thread gets
    // there first.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_slist* headers = nullptr;
    // These fixed headers go with the GET request; the list must stay alive until
    // curl_easy_perform returns.
    headers = curl_slist_append(headers, "Accept: text/javascript");
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Content-Encoding: utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
    // Up to five redirects are followed, and both the first request and any redirect are limited
    // to http and https.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The connect time is capped at 3 s and the whole exchange at 5 s, so a slow server only
    // delays the button's state.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // NOSIGNAL stops libcurl from using signals for timeouts, which matters because this runs on a
    // worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Without any HTTP response the status stays 0, which fails the 2xx check below.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The header list is freed only after the transfer, because libcurl reads it during
    // curl_easy_perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Success needs both a completed transfer and a 2xx status; a 404 body is never parsed.
    return rc == CURLE_OK && status >= 200 && status < 300;
}
}  // namespace

void TConfig::CheckUpdate() {
    // The button is disabled first, so every early return below leaves online update off.
    btnUpdate->setEnabled(false);
    if (m_baseUrl.empty()) return;
    auto node = m_net.findDevice(m_uid);
    if (!node) return;
    const tagDevInfo info = node->devInfo();
    const std::string url = UpdateCheckUrl(m_baseUrl, m_uid, info);
    // The flag stays false until the worker's answer arrives on the GUI thread.
    m_updateCheckDone = false;
    // The request runs on a thread of its own that owns everything it uses; the
    // answer comes back as a queued call and finds the dialog only while it lives.
    QPointer<TConfig> self(this);
    // The worker captures only copies and a QPointer, and it is detached, so closing the dialog
    // never waits for the server.
    std::thread([self, url, current = info.version] {
        std::string body;
        const bool newer = AskUpdateServer(url, body) && NewerFirmware(body, current);
        // Posting to qApp runs the lambda on the application's thread even if the dialog is gone;
        // the QPointer check below handles that case.
        QMetaObject::invokeMethod(
            qApp,
            [self, newer] {
                // If the dialog was destroyed while the request ran, the answer is dropped.
                if (!self) return;
                self->btnUpdate->setEnabled(newer);
                self->m_updateCheckDone = true;
            },
            Qt::QueuedConnection);
    }).detach();
}
