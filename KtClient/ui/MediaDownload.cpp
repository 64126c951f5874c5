// Media download dialog.
#include "KtClient/ui/MediaDownload.h"

#include <QDate>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/link/RDTChannel.h"
#include "KtClient/link/tutk_net.h"
#include "KtClient/rec/Recorder.h"
#include "RbUtility/OutTrace.h"
#include "iotc/ioctrl/IOCtrl.h"

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Packs a day into one integer (year*10000 + month*100 + day) so days sort in order;
// btnSearchClick splits it back with /10000, /100%100 and %100.
int DayKey(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}

}  // namespace

// Builds the dialog and loads its texts. Search and Download stay disabled until the camera's date
// list arrives in OnDevMsg.
TMediaDownload::TMediaDownload(QWidget* parent, const std::string& uid, CTutkNet& net)
    : QDialog(parent), m_uid(uid), m_net(&net) {
    setObjectName("MediaDownload");
    setWindowTitle(QString::fromUtf8("视频下载"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(661, 750);

    auto* top = new QVBoxLayout(this);
    auto* row1 = new QHBoxLayout;
    auto* RzLabel1 = new QLabel(QString::fromUtf8("日期"), this);
    RzLabel1->setObjectName("RzLabel1");
    cbbDate = new QComboBox(this);
    cbbDate->setObjectName("cbbDate");
    cbbDate->setMinimumWidth(160);
    row1->addWidget(RzLabel1);
    row1->addWidget(cbbDate);
    row1->addStretch();
    top->addLayout(row1);

    auto* RzGroupBox4 = new QGroupBox(QString::fromUtf8("时间段"), this);
    RzGroupBox4->setObjectName("RzGroupBox4");
    auto* span = new QHBoxLayout(RzGroupBox4);
    auto* RzLabel6 = new QLabel(QString::fromUtf8("开始时间"), RzGroupBox4);
    RzLabel6->setObjectName("RzLabel6");
    edtBeg = new QTimeEdit(RzGroupBox4);
    edtBeg->setObjectName("edtBeg");
    auto* RzLabel7 = new QLabel(QString::fromUtf8("结束时间"), RzGroupBox4);
    RzLabel7->setObjectName("RzLabel7");
    edtEnd = new QTimeEdit(RzGroupBox4);
    edtEnd->setObjectName("edtEnd");
    for (QTimeEdit* t : {edtBeg, edtEnd}) t->setDisplayFormat("h:mm");
    edtBeg->setTime(QTime(0, 0));
    edtEnd->setTime(QTime(23, 59));
    btnSearch = new QPushButton(QString::fromUtf8("搜索"), RzGroupBox4);
    btnSearch->setObjectName("btnSearch");
    span->addWidget(RzLabel6);
    span->addWidget(edtBeg);
    span->addWidget(RzLabel7);
    span->addWidget(edtEnd);
    span->addStretch();
    span->addWidget(btnSearch);
    top->addWidget(RzGroupBox4);

    lvFile = new QTreeWidget(this);
    lvFile->setObjectName("lvFile");
    lvFile->setColumnCount(2);
    lvFile->setHeaderLabels({QString::fromUtf8("序号"), QString::fromUtf8("文件名")});
    lvFile->setRootIsDecorated(false);
    lvFile->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFile->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFile->setStyleSheet("QTreeView::item { border: 1px solid #d9d9d9; }");  // grid lines
    lvFile->header()->resizeSection(0, 80);
    lvFile->header()->resizeSection(1, 500);
    lvFile->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    top->addWidget(lvFile, 1);

    auto* row3 = new QHBoxLayout;
    btnSel = new QPushButton(QString::fromUtf8("全选"), this);
    btnSel->setObjectName("btnSel");
    btnNotSel = new QPushButton(QString::fromUtf8("不选"), this);
    btnNotSel->setObjectName("btnNotSel");
    btnDownload = new QPushButton(QString::fromUtf8("下载..."), this);
    btnDownload->setObjectName("btnDownload");
    row3->addWidget(btnSel);
    row3->addWidget(btnNotSel);
    row3->addStretch();
    chkMp4 = new QCheckBox(QString::fromUtf8("另存为MP4"), this);
    chkMp4->setObjectName("chkMp4");
    btnPlay = new QPushButton(QString::fromUtf8("播放"), this);
    btnPlay->setObjectName("btnPlay");
    btnPlay->setEnabled(false);
    row3->addWidget(chkMp4);
    row3->addWidget(btnDownload);
    row3->addWidget(btnPlay);
    top->addLayout(row3);

    // The busy overlay: over the whole form, so nothing else takes input.
    pnlInfo = new QLabel(QString::fromUtf8("操作中..."), this);
    pnlInfo->setObjectName("pnlInfo");
    pnlInfo->setAlignment(Qt::AlignCenter);
    pnlInfo->setAutoFillBackground(true);
    QFont big = pnlInfo->font();
    big.setPointSize(23);
    pnlInfo->setFont(big);
    // The overlay puts the progress bar and the file counter in its lower part, with stretch
    // factor 3 above them and 1 below.
    auto* overlay = new QVBoxLayout(pnlInfo);
    overlay->addStretch(3);
    rzprgrsbrProgress = new QProgressBar(pnlInfo);
    rzprgrsbrProgress->setObjectName("rzprgrsbrProgress");
    rzprgrsbrProgress->setRange(0, 100);
    rzprgrsbrProgress->hide();
    lblFile = new QLabel(pnlInfo);
    lblFile->setObjectName("lblFile");
    lblFile->setAlignment(Qt::AlignCenter);
    overlay->addWidget(rzprgrsbrProgress);
    overlay->addWidget(lblFile);
    overlay->addStretch(1);
    pnlInfo->hide();

    tmrDownload = new QTimer(this);
    tmrDownload->setObjectName("tmrDownload");
    // Once a transfer starts, the channel's progress is polled once a second.
    tmrDownload->setInterval(1000);

    connect(btnSearch, &QPushButton::clicked, this, [this] { btnSearchClick(); });
    connect(btnSel, &QPushButton::clicked, this, [this] {
        for (int i = 0; i < lvFile->topLevelItemCount(); ++i)
            lvFile->topLevelItem(i)->setCheckState(0, Qt::Checked);
    });
    connect(btnNotSel, &QPushButton::clicked, this, [this] {
        for (int i = 0; i < lvFile->topLevelItemCount(); ++i)
            lvFile->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    });
    connect(btnDownload, &QPushButton::clicked, this, [this] { btnDownloadClick(); });
    connect(btnPlay, &QPushButton::clicked, this, [this] {
        // Play works only after a download has succeeded, because AfterDownload is what sets
        // m_lastDownload.
        if (PlayFile && !m_lastDownload.isEmpty()) PlayFile(m_lastDownload);
    });
    connect(tmrDownload, &QTimer::timeout, this, [this] { tmrDownloadTimer(); });

    // Control texts come from the MediaDownload section of client.xml by position; they replace
    // the built-in Chinese texts only when that section has controls.
    CFormTexts texts;
    texts.Load(KtClient::GetLangDir() + "client.xml", "MediaDownload", false);
    if (!texts.Controls().empty()) {
        setWindowTitle(Q(texts.Control(0)));
        RzLabel1->setText(Q(texts.Control(1)));
        RzGroupBox4->setTitle(Q(texts.Control(2)));
        RzLabel6->setText(Q(texts.Control(3)));
        RzLabel7->setText(Q(texts.Control(4)));
        btnSearch->setText(Q(texts.Control(5)));
        lvFile->setHeaderLabels({Q(texts.Control(6)), Q(texts.Control(7))});
        btnSel->setText(Q(texts.Control(8)));
        btnNotSel->setText(Q(texts.Control(9)));
        btnDownload->setText(Q(texts.Control(10)));
        pnlInfo->setText(Q(texts.Control(11)));
    }
    // Message indexes used later: 0 operation failed, 1 no file chosen, 2 download complete, 3
    // confirm stopping a download.
    texts.DefaultMsgs({"操作失败!", "选择要下载的文件", "下载完成!", "正在下载, 确认终止吗?"});
    texts.DefaultOthers({"保存位置"});
    m_msgs = texts.Msgs();
    m_others = texts.Others();

    btnSearch->setEnabled(false);
    btnDownload->setEnabled(false);

    // Every user prompt goes through one of these std::function members, so the rest of the dialog
    // never calls QFileDialog, QMessageBox or QDesktopServices directly.
    ChooseFolder = [this](const QString& title) { return QFileDialog::getExistingDirectory(this, title); };
    ShowError = [this](const QString& text) {
        QMessageBox(QMessageBox::Critical, QString(), text, QMessageBox::Ok, this).exec();
    };
    ShowInfo = [this](const QString& text) {
        QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this).exec();
    };
    AskStop = [this](const QString& text) {
        return QMessageBox(QMessageBox::Question, QString(), text, QMessageBox::Yes | QMessageBox::No, this)
                   .exec() == QMessageBox::Yes;
    };
    OpenFolder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
}

TMediaDownload::~TMediaDownload() {
    DeleteChannel();
}

QString TMediaDownload::Msg(int index) const {
    return Q(CFormTexts::At(m_msgs, index));
}

bool TMediaDownload::Busy() const {
    // The dialog counts as busy exactly while the overlay is visible.
    return !pnlInfo->isHidden();
}

void TMediaDownload::ShowBusy() {
    // The overlay is stretched over the whole dialog and raised above every other child, so no
    // control can be reached until HideBusy.
    pnlInfo->setGeometry(rect());
    pnlInfo->raise();
    pnlInfo->show();
    lblFile->clear();
}

void TMediaDownload::HideBusy() {
    rzprgrsbrProgress->hide();
    pnlInfo->hide();
}

void TMediaDownload::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    pnlInfo->setGeometry(rect());
}

void TMediaDownload::Send(uint32_t type, const std::vector<uint8_t>& payload) {
    // Posts the control message to the camera by UID; answers come back through OnDevMsg.
    m_net->postIOMsg(m_uid, type, payload.data(), int(payload.size()));
}

void TMediaDownload::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (e->spontaneous()) return;  // a window un-minimised is not a new showing
    cbbDate->clear();
    m_days.clear();
    // Reopening clears m_closed, so download replies are accepted again.
    m_closed = false;
    // Asks for recording dates over a wide fixed range; the overlay stays until the last part of
    // the answer arrives.
    Send(ioctrl::IOCTRL_RECORD_DATE_REQ,
         ioctrl::SRecordQuery{0, {1970, 1, 1, 0, 0, 0, 0}, {2030, 12, 31, 0, 23, 59, 59}}.Encode());
    ShowBusy();
}

void TMediaDownload::btnSearchClick() {
    // The day travels with the entry rather than through its localised text.
    const int key = cbbDate->currentData().toInt();
    // There is no valid key when the combo box is empty.
    if (key <= 0) return;
    const QTime beg = edtBeg->time(), end = edtEnd->time();
    const auto year = uint16_t(key / 10000);
    const auto month = uint8_t(key / 100 % 100), day = uint8_t(key % 100);
    ioctrl::SRecordQuery q;
    q.start = {year, month, day, 0, uint8_t(beg.hour()), uint8_t(beg.minute()), 0};
    // Start and end use the chosen day with the two time edits' hour and minute.
    q.end = {year, month, day, 0, uint8_t(end.hour()), uint8_t(end.minute()), 1};
    lvFile->clear();
    Send(ioctrl::IOCTRL_RECORD_FILE_REQ, q.Encode());
    ShowBusy();
}

void TMediaDownload::OnDevMsg(int type, const uint8_t* data, int length) {
    // A null buffer or a negative length is decoded as an empty reply.
    if (!data || length < 0) length = 0;
    switch (type) {
        case ioctrl::IOCTRL_RECORD_DATE_RESP: {
            const auto list = ioctrl::SDateList::Decode(data, size_t(length));
            for (const auto& d : list.dates) {
                const QDate date(d.year, d.month, d.day);
                if (!date.isValid()) continue;
                // Dates gather across reply parts; emplace leaves a day that is already present
                // unchanged, so repeated days appear once.
                m_days.emplace(DayKey(d.year, d.month, d.day),
                               QLocale::system().toString(date, QLocale::ShortFormat));
            }
            // The combo box is rebuilt only when the last part arrives, newest day first, because
            // the map is read in reverse.
            if (!list.lastPart) return;
            cbbDate->clear();
            for (auto it = m_days.rbegin(); it != m_days.rend(); ++it)
                cbbDate->addItem(it->second, it->first);
            if (!m_days.empty()) {
                btnSearch->setEnabled(true);
                btnDownload->setEnabled(true);
                cbbDate->setCurrentIndex(0);
            }
            HideBusy();
            // A preset moment selects its UTC day and searches from one minute before to ten
            // minutes after. For example, 10:30 gives 10:29 to 10:40, and 23:55 is capped at
            // 23:59.
            if (m_presetMs > 0) {
                const QDateTime at = QDateTime::fromMSecsSinceEpoch(m_presetMs).toUTC();
                m_presetMs = 0;
                const QDate day = at.date();
                const int index = cbbDate->findData(DayKey(day.year(), day.month(), day.day()));
                // If the camera has no recordings that day, the preset is dropped without a
                // search.
                if (index < 0) return;
                cbbDate->setCurrentIndex(index);
                const int minute = at.time().hour() * 60 + at.time().minute();
                const int from = std::max(minute - 1, 0), to = std::min(minute + 10, 23 * 60 + 59);
                edtBeg->setTime(QTime(from / 60, from % 60));
                edtEnd->setTime(QTime(to / 60, to % 60));
                btnSearchClick();
            }
            return;
        }
        case ioctrl::IOCTRL_RECORD_FILE_RESP: {
            const auto list = ioctrl::SFileList::Decode(data, size_t(length));
            for (const std::string& name : list.names) {
                auto* row = new QTreeWidgetItem(lvFile);
                row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
                row->setCheckState(0, Qt::Unchecked);
                // The row number is the row count after insertion, so numbering starts at 1 and
                // continues across reply parts.
                row->setText(0, QString::number(lvFile->topLevelItemCount()));
                row->setText(1, Q(name));
            }
            // The overlay stays up until the last part of the file list has arrived.
            if (list.lastPart) HideBusy();
            return;
        }
        case ioctrl::IOCTRL_DOWNLOAD_RESP: OnDownloadReply(data, length); return;
        default: return;
    }
}

void TMediaDownload::btnDownloadClick() {
    // Each run starts with a fresh list of checked files and an empty failure list.
    m_downloads.clear();
    m_failed.clear();
    for (int i = 0; i < lvFile->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvFile->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked) m_downloads.push_back(row->text(1).toStdString());
    }
    m_fileIndex = 0;
    if (m_downloads.empty()) {
        ShowError(Msg(1));
        return;
    }
    const QString path = ChooseFolder(Q(CFormTexts::At(m_others, 0)));
    if (path.isEmpty()) return;
    // A trailing '/' is ensured so that file names can simply be appended to the folder.
    m_folder = path.endsWith('/') ? path : path + '/';
    RequestFile();
    ShowBusy();
}

void TMediaDownload::RequestFile() {
    // Expects m_fileIndex to point inside m_downloads; every caller checks this first.
    Send(ioctrl::IOCTRL_DOWNLOAD_REQ, ioctrl::SDownloadRequest{m_downloads[m_fileIndex]}.Encode());
}

void TMediaDownload::OnDownloadReply(const uint8_t* data, int length) {
    // Replies that arrive after a failed run, after the last file, or after the dialog closed are
    // ignored.
    if (m_fileIndex >= m_downloads.size() || m_closed) return;  // no run waits for a channel
    DeleteChannel();
    const auto reply = ioctrl::STransferReply::Decode(data, size_t(length));
    m_session = m_net->findDevice(m_uid);
    // The camera's name is its own business; on this disk only its base name
    // is used, so the file lands in the chosen folder whatever the camera says.
    const std::string& name = m_downloads[m_fileIndex];
    const std::string local = RDTChannel::SafeBaseName(name);
    // No session, a reply shorter than kSize, a nonzero result or an empty base name ends the
    // whole run.
    if (!m_session || length < int(ioctrl::STransferReply::kSize) || reply.result != 0 || local.empty()) {
        DownloadFailed();
        return;
    }
    m_channel.reset(RDTChannel::newRDTChannel(m_session.get(), int(reply.channel)));
    if (!m_channel) {
        DownloadFailed();
        return;
    }
    // Shows the position in the run, for example 2/5 for the second of five files.
    lblFile->setText(QString("%1/%2").arg(m_fileIndex + 1).arg(m_downloads.size()));
    m_localPath = m_folder + Q(local);
    if (!m_channel->startDownload(name, m_localPath.toStdString())) {
        DownloadFailed();
        return;
    }
    rzprgrsbrProgress->setValue(0);
    rzprgrsbrProgress->show();
    tmrDownload->start();
}

void TMediaDownload::DownloadFailed() {
    DeleteChannel();
    // Moving the index past the end stops further requests and makes late replies be ignored.
    m_fileIndex = m_downloads.size();  // the remaining files are not requested
    HideBusy();
    ShowError(Msg(0));
}

void TMediaDownload::tmrDownloadTimer() {
    if (!m_channel) return;
    const int progress = m_channel->progress();
    RbUtility::DebugOutAt(__FILE__, __LINE__, "progress: %d", progress);
    rzprgrsbrProgress->setValue(progress);
    // Polling continues until the channel reports finished or done.
    if (!m_channel->finished() && !m_channel->done()) return;
    // A file that failed (finished without done) does not stop the others; it is
    // named at the end instead of the completion message.
    if (!m_channel->done()) m_failed.push_back(m_downloads[m_fileIndex]);
    // AfterDownload can itself add an MP4 failure, so m_failed may also list files that did
    // download.
    if (m_channel->done()) AfterDownload();
    tmrDownload->stop();
    DeleteChannel();
    // The next file is requested while the overlay stays up.
    if (++m_fileIndex < m_downloads.size()) {
        RequestFile();
        return;
    }
    HideBusy();
    if (m_failed.empty()) {
        ShowInfo(Msg(2));
        OpenFolder(m_folder);
        return;
    }
    QStringList names;
    for (const std::string& name : m_failed) names << Q(name);
    ShowError(Msg(0) + "\n" + names.join("\n"));
    // The folder is opened only when there are fewer failure entries than chosen files.
    if (m_failed.size() < m_downloads.size()) OpenFolder(m_folder);
}

void TMediaDownload::SetPlayTexts(const QString& play, const QString& saveMp4) {
    btnPlay->setText(play);
    chkMp4->setText(saveMp4);
}

void TMediaDownload::AfterDownload() {
    m_lastDownload = m_localPath;
    btnPlay->setEnabled(true);
    if (!chkMp4->isChecked()) return;
    // Beside the camera's file, as MP4: the video copied, nothing re-encoded.
    const int dot = m_localPath.lastIndexOf('.');
    // The extension is replaced only when the last dot comes after the last '/': "/d/a.h264"
    // becomes "/d/a.mp4", while "/d.x/file" becomes "/d.x/file.mp4".
    const QString mp4 = (dot > m_localPath.lastIndexOf('/') ? m_localPath.left(dot) : m_localPath) + ".mp4";
    std::string error;
    // When remuxing succeeds, Play opens the MP4; when it fails, the original file stays the one
    // played.
    if (RemuxToMp4(m_localPath.toStdString(), mp4.toStdString(), error))
        m_lastDownload = mp4;
    else
        m_failed.push_back(m_downloads[m_fileIndex] + " (MP4: " + error + ")");
}

void TMediaDownload::DeleteChannel() {
    tmrDownload->stop();
    m_channel.reset();  // aborts the transfer and joins its thread
    m_session.reset();
}

bool TMediaDownload::FormCloseQuery() {
    // Closing goes ahead without asking when it is forced, when there is no channel, when the run
    // is over, or when the current transfer has finished.
    if (m_forceClose || !m_channel || m_fileIndex >= m_downloads.size() || m_channel->finished()) return true;
    return AskStop(Msg(3));
}

void TMediaDownload::FormClose() {
    DeleteChannel();
    // After closing, download replies that are still on their way are ignored.
    m_closed = true;
}

void TMediaDownload::reject() {
    // The window stays open when the user declines to stop the running download.
    if (!FormCloseQuery()) return;
    FormClose();
    QDialog::reject();
}

void TMediaDownload::ForceClose() {
    // A forced close skips the stop question.
    m_forceClose = true;
    reject();
}

void TMediaDownload::OnDeviceState(bool online) {
    // A camera going offline closes the dialog without asking, stopping any transfer.
    if (!online) ForceClose();
}
