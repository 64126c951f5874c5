// Video panes.
#include "KtClient/ui/DisWindow.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/WindowMgr.h"

namespace {

// Maps an image number to an icon file under the application's icons folder; 3 and 4 are sound on
// and off, and any unlisted number, such as the 8 given to the preview button, gets the close
// icon.
QIcon PaneIcon(int image) {
    switch (image) {
        case 2: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/snapshot.svg"));
        case 3: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/sound-on.svg"));
        case 4: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/sound-off.svg"));
        case 5: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/record.svg"));
        case 6: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/talk.svg"));
        default: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/close.svg"));
    }
}

QToolButton* ToolButton(QWidget* parent, const char* name, const QString& hint, int image) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setIcon(PaneIcon(image));
    b->setAutoRaise(true);
    // 17 by 15 pixels fits the buttons into the 17-pixel title bar.
    b->setFixedSize(17, 15);
    b->setIconSize(QSize(13, 13));
    return b;
}

}  // namespace

// Widgets over the video panel (the logo, the stall marker) forward the
// pane's mouse and drag events as the panel does.
template <class Base>
class TPaneEvents : public Base {
public:
    // Each handler forwards to the pane's callback only when it is set; a drag is accepted only
    // when OnDragOver exists and returns true, so without it every drop is refused.
    explicit TPaneEvents(TDisWindow* pane) : Base(pane), m_pane(pane) { this->setAcceptDrops(true); }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (m_pane->OnMouseDown) m_pane->OnMouseDown(m_pane, e->button());
    }
    void mouseDoubleClickEvent(QMouseEvent*) override {
        if (m_pane->OnDblClick) m_pane->OnDblClick(m_pane);
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (m_pane->OnDragOver ? m_pane->OnDragOver(m_pane, e->mimeData()) : false) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        if (m_pane->OnDragDrop) m_pane->OnDragDrop(m_pane, e->mimeData());
    }

    TDisWindow* m_pane;
};

class TDisWindow::CLogoLabel : public TPaneEvents<QLabel> {
public:
    explicit CLogoLabel(TDisWindow* pane) : TPaneEvents<QLabel>(pane) {}
};

// The marker of a stalled stream: a native window above the video panel (a
// plain child would be painted under the panel's own window), showing the
// last picture the panel held, dimmed, with the pane's text over it.
class TDisWindow::CStallMarker : public TPaneEvents<QWidget> {
public:
    // WA_DontCreateNativeAncestors gives the marker its own window without making the pane native
    // too; it stays hidden until SetStalled shows it.
    explicit CStallMarker(TDisWindow* pane) : TPaneEvents<QWidget>(pane) {
        setObjectName("pnlStall");
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
        hide();
    }
    void Mark(const QPixmap& picture, const QString& text) {
        m_picture = picture;
        m_text = text;
        update();
    }
    const QString& Text() const { return m_text; }

protected:
    // Black first so a null picture still gives a dark area, then the picture stretched to the
    // whole rect, then a 160-alpha black layer; the text size is height/10 clamped to 12..28, so
    // 200 pixels high gives 20 and 90 high gives 12.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (!m_picture.isNull()) p.drawPixmap(rect(), m_picture);
        p.fillRect(rect(), QColor(0, 0, 0, 160));
        QFont font = p.font();
        font.setPixelSize(std::max(12, std::min(28, height() / 10)));
        font.setBold(true);
        p.setFont(font);
        p.setPen(QColor(255, 214, 0));
        p.drawText(rect().adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, m_text);
    }

private:
    QPixmap m_picture;
    QString m_text;
};

// A native window painted on screen with no system background, so that the video engine can draw
// into its handle (VideoHandle) and Qt does not paint over the picture.
CVideoPanel::CVideoPanel(TDisWindow* pane) : QWidget(pane), m_pane(pane) {
    setObjectName("pnlVideo");
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setAcceptDrops(true);
    setProperty("skinTag", 9999);
}

void CVideoPanel::mousePressEvent(QMouseEvent* e) {
    if (m_pane->OnMouseDown) m_pane->OnMouseDown(m_pane, e->button());
}

void CVideoPanel::mouseDoubleClickEvent(QMouseEvent*) {
    if (m_pane->OnDblClick) m_pane->OnDblClick(m_pane);
}

void CVideoPanel::dragEnterEvent(QDragEnterEvent* e) {
    if (m_pane->OnDragOver ? m_pane->OnDragOver(m_pane, e->mimeData()) : false) e->acceptProposedAction();
}

void CVideoPanel::dropEvent(QDropEvent* e) {
    if (m_pane->OnDragDrop) m_pane->OnDragDrop(m_pane, e->mimeData());
}

void CVideoPanel::paintEvent(QPaintEvent*) {
    // Only a P2P channel is asked to redraw its frame; other channels, or none, leave the panel
    // untouched.
    if (auto* channel = dynamic_cast<CChannelP2p*>(m_pane->Channel())) channel->Refresh();
}

// The logo and the stall marker are not in the layout; resizeEvent and ShowLogo keep them laid
// exactly over the video panel, whose hidden size is retained so the area stays reserved while
// nothing plays.
TDisWindow::TDisWindow(QWidget* owner, TWindowMgr* manager) : QWidget(owner), m_manager(manager) {
    setObjectName("DisWindow");
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_pnlTitle = new QWidget(this);
    m_pnlTitle->setObjectName("pnlTitle");
    m_pnlTitle->setFixedHeight(17);
    m_pnlTitle->setAutoFillBackground(true);
    QPalette pal = m_pnlTitle->palette();
    pal.setColor(QPalette::Window, QColor(0xAC, 0xAC, 0xAC));
    m_pnlTitle->setPalette(pal);
    m_pnlTitle->setProperty("skinTag", 9999);
    auto* titleLayout = new QHBoxLayout(m_pnlTitle);
    titleLayout->setContentsMargins(2, 0, 0, 0);
    titleLayout->setSpacing(0);
    m_title = new QLabel(m_pnlTitle);
    m_title->setObjectName("lblTitle");
    titleLayout->addWidget(m_title, 1);
    auto* pnlICO = new QWidget(m_pnlTitle);
    pnlICO->setObjectName("pnlICO");
    auto* icoLayout = new QHBoxLayout(pnlICO);
    icoLayout->setContentsMargins(0, 0, 0, 0);
    icoLayout->setSpacing(0);
    m_btnPic = ToolButton(pnlICO, "btnPic", QString::fromUtf8("抓图"), 2);
    // The sound button starts with image 4 (sound off), which btnSoundClick reads as "the next
    // click turns sound on".
    m_btnSound = ToolButton(pnlICO, "btnSound", QString::fromUtf8("声音"), 4);
    m_btnRec = ToolButton(pnlICO, "btnRec", QString::fromUtf8("录像"), 5);
    m_btnPreview = ToolButton(pnlICO, "btnPreview", QString(), 8);
    m_btnTalk = ToolButton(pnlICO, "btnTalk", QString::fromUtf8("对讲"), 6);
    m_talkMark = new QLabel(pnlICO);
    m_talkMark->setObjectName("lblTalk");
    m_talkMark->hide();
    m_recMark = new QLabel(pnlICO);
    m_recMark->setObjectName("lblRec");
    m_recMark->setStyleSheet("color: #e00000; font-weight: bold;");
    m_recMark->hide();
    icoLayout->addWidget(m_talkMark);
    icoLayout->addWidget(m_recMark);
    icoLayout->addSpacing(3);
    icoLayout->addWidget(m_btnPic);
    icoLayout->addWidget(m_btnSound);
    icoLayout->addWidget(m_btnTalk);
    icoLayout->addWidget(m_btnRec);
    icoLayout->addWidget(m_btnPreview);
    titleLayout->addWidget(pnlICO);
    layout->addWidget(m_pnlTitle);

    m_pnlVideo = new CVideoPanel(this);
    QSizePolicy policy = m_pnlVideo->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    m_pnlVideo->setSizePolicy(policy);
    layout->addWidget(m_pnlVideo, 1);
    m_pnlVideo->hide();
    m_logo = new CLogoLabel(this);
    m_logo->setObjectName("imgLogo");
    m_logo->setScaledContents(true);
    m_logo->setStyleSheet("background-color: black;");
    m_logo->hide();
    m_stall = new CStallMarker(this);

    QObject::connect(m_btnSound, &QToolButton::clicked, this, [this] { btnSoundClick(true); });
    QObject::connect(m_btnPic, &QToolButton::clicked, this, [this] { btnPicClick(); });
    QObject::connect(m_btnPreview, &QToolButton::clicked, this, [this] { btnPreviewClick(); });
    QObject::connect(m_btnRec, &QToolButton::clicked, this, [this] { btnRecClick(); });
    // Click to start and click to stop, or (a setting) talk while the button is held.
    QObject::connect(m_btnTalk, &QToolButton::clicked, this, [this] {
        if (!m_manager || !m_manager->talkWhileHeld) btnTalkClick();
    });
    QObject::connect(m_btnTalk, &QToolButton::pressed, this, [this] {
        if (m_manager && m_manager->talkWhileHeld) StartTalk();
    });
    QObject::connect(m_btnTalk, &QToolButton::released, this, [this] {
        if (m_manager && m_manager->talkWhileHeld) StopTalk();
    });
    m_talkTimer.setInterval(200);
    QObject::connect(&m_talkTimer, &QTimer::timeout, this, [this] { UpdateTalk(); });
    m_recTimer.setInterval(500);
    QObject::connect(&m_recTimer, &QTimer::timeout, this, [this] { UpdateRecording(); });
    // Buttons start disabled until a channel plays; disabling also runs UpdateTalk, which resets
    // the talk mark.
    EnableButtons(false);
    hide();
}

TDisWindow::~TDisWindow() {
    // The manager's sound and talk panes are cleared when they point here, and the channel is
    // detached, so neither keeps a pointer to a destroyed pane.
    if (m_manager && m_manager->SoundPane() == this) m_manager->SetSoundPane(nullptr);
    if (m_manager && m_manager->TalkPane() == this) m_manager->SetTalkPane(nullptr);
    if (m_channel) m_channel->AttachWindow(nullptr);
}

void TDisWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    m_logo->setGeometry(m_pnlVideo->geometry());
    m_stall->setGeometry(m_pnlVideo->geometry());
}

void TDisWindow::mousePressEvent(QMouseEvent* e) {
    if (OnMouseDown) OnMouseDown(this, e->button());
}

void TDisWindow::mouseDoubleClickEvent(QMouseEvent*) {
    if (OnDblClick) OnDblClick(this);
}

void TDisWindow::dragEnterEvent(QDragEnterEvent* e) {
    if (OnDragOver ? OnDragOver(this, e->mimeData()) : false) e->acceptProposedAction();
}

void TDisWindow::dropEvent(QDropEvent* e) {
    if (OnDragDrop) OnDragDrop(this, e->mimeData());
}

// The video area of a pane without a playing channel is black.
void TDisWindow::paintEvent(QPaintEvent* e) {
    // Paints the video area black; this shows only while the native panel is hidden, as the panel
    // covers it when playing.
    QWidget::paintEvent(e);
    QPainter(this).fillRect(m_pnlVideo->geometry(), Qt::black);
}

void TDisWindow::SetPlaying(bool playing) {
    m_playing = playing;
    // Stopping playback also removes any stall marker.
    if (!playing) SetStalled(false);
    m_pnlVideo->setVisible(playing);
    update();
}

void TDisWindow::SetStalled(bool stalled, const QString& text) {
    // A marker is shown only on a playing pane; clearing it, or asking for it while not playing,
    // just hides it.
    if (!stalled || !m_playing) {
        m_stall->hide();
        return;
    }
    // While shown, only a changed text repaints, keeping the picture grabbed when the marker first
    // appeared.
    if (m_stall->isVisible()) {
        if (m_stall->Text() != text) m_stall->Mark(m_lastPicture, text);
        return;
    }
    // What the panel holds now is the last picture the engine presented.
    QScreen* screen = m_pnlVideo->screen();
    // The grab happens before the marker is shown so the marker itself is not captured; with no
    // screen the pixmap is null and paintEvent leaves the area black.
    m_lastPicture = screen ? screen->grabWindow(m_pnlVideo->winId()) : QPixmap();
    m_stall->Mark(m_lastPicture, text);
    m_stall->setGeometry(m_pnlVideo->geometry());
    m_stall->show();
    // Raised so the marker's native window sits above the native video panel.
    m_stall->raise();
}

QString TDisWindow::StallText() const {
    return StallMarked() ? m_stall->Text() : QString();
}

bool TDisWindow::StallMarked() const {
    return m_stall->isVisible();
}

void TDisWindow::SetButtonHints(const QString& snapshot, const QString& sound) {
    m_btnPic->setToolTip(snapshot);
    m_btnSound->setToolTip(sound);
}

void TDisWindow::SetRecordHint(const QString& record) {
    m_btnRec->setToolTip(record);
}

void TDisWindow::ShowRecording(bool on) {
    if (on) {
        // Showing restarts the clock, so the elapsed time counts from this call; UpdateRecording
        // runs at once so the mark never appears empty.
        m_recClock.start();
        m_recTimer.start();
        m_recMark->show();
        UpdateRecording();
    } else {
        m_recTimer.stop();
        m_recMark->hide();
        m_recMark->clear();
    }
    // The record button stays pressed for as long as the mark is shown.
    m_btnRec->setDown(on);
}

bool TDisWindow::RecordingShown() const {
    return m_recMark->isVisible();
}

QString TDisWindow::RecordingText() const {
    return m_recMark->text();
}

void TDisWindow::UpdateRecording() {
    auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
    // Runs every 500 ms: a missing channel or a finished recording hides the mark, and a recorder
    // in the failed state is stopped and its error handed to the manager.
    if (!channel || !channel->Recording()) {
        ShowRecording(false);
        return;
    }
    if (channel->Recorder()->GetState() == CRecorder::kFailed) {
        const std::unique_ptr<CRecorder> stopped = channel->StopRecording();
        ShowRecording(false);
        RecordFailed(QString::fromStdString(stopped->Error()));
        return;
    }
    const qint64 s = m_recClock.elapsed() / 1000;
    // Hours appear only from one hour on: 125 s gives "02:05", 3725 s gives "1:02:05".
    const QString time = s >= 3600 ? QString::asprintf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60)
                                   : QString::asprintf("%02lld:%02lld", s / 60, s % 60);
    m_recMark->setText(QString(QChar(0x25CF)) + " " + time);
}

void TDisWindow::SetTitle(const QString& text) {
    m_title->setText(text);
}

HWND TDisWindow::VideoHandle() {
    // The panel's native window id used as a Windows handle for the video engine.
    return static_cast<HWND>(m_pnlVideo->winId());
}

void TDisWindow::EnableButtons(bool enable) {
    m_btnPreview->setEnabled(enable);
    m_btnPic->setEnabled(enable);
    m_btnSound->setEnabled(enable);
    m_btnRec->setEnabled(enable);
    m_btnTalk->setEnabled(enable);
    // Disabling also refreshes the talk mark from the channel's current talk state.
    if (!enable) UpdateTalk();
}

void TDisWindow::SetSoundImage(int image) {
    m_soundImage = image;
    m_btnSound->setIcon(PaneIcon(image));
}

void TDisWindow::ShowLogo(bool show) {
    if (show) {
        // Logo.jpg in the skin folder is optional; when it is absent the label keeps whatever
        // pixmap it already had, or shows its black background.
        const QString path = QString::fromStdString(KtClient::GetSkinDir() + "Logo.jpg");
        if (QFile::exists(path)) m_logo->setPixmap(QPixmap(path));
    } else {
        m_logo->clear();
    }
    m_logo->setGeometry(m_pnlVideo->geometry());
    m_logo->setVisible(show);
    if (show) m_logo->raise();
}

void TDisWindow::btnSoundClick(bool byUser) {
    TDisWindow* soundPane = m_manager ? m_manager->SoundPane() : nullptr;
    // A user click first turns off the sound of any other pane, passing false so that pane does
    // not repeat this step; the manager's sound pane is then cleared and set to this pane again
    // only when its sound actually comes on.
    if (byUser && soundPane && soundPane != this) soundPane->btnSoundClick(false);
    if (m_manager) m_manager->SetSoundPane(nullptr);
    if (!m_channel) return;
    // Image 4 means sound is off now, so the click turns it on; any other image turns it off.
    const bool turnOn = m_soundImage == 4;
    if (!m_channel->EnableSound(turnOn)) {
        // A stream that has not started yet leaves the button as it is; a
        // playing one whose sound would not start says why.
        auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
        if (turnOn && channel && channel->IsOpen() && channel->GetDecodeVideo() && m_manager &&
            m_manager->SoundFailed) {
            m_btnSound->setToolTip(m_manager->SoundFailed());
        }
        return;
    }
    if (turnOn) {
        SetSoundImage(3);
        if (m_manager) m_manager->SetSoundPane(this);
    } else {
        SetSoundImage(4);
    }
}

void TDisWindow::btnPicClick() {
    if (!m_channel) return;
    // The camera's name (made safe for a file name) before the time tells the pictures apart.
    const std::string path = m_channel->CapturePicture(SafeFileName(m_channel->Name()) + "_");
    // The picture is shown only when a path came back, the file really exists and the manager has
    // a viewer set.
    if (path.empty() || !QFile::exists(QString::fromStdString(path)) || !m_manager || !m_manager->ShowPicture)
        return;
    m_manager->ShowPicture(QString::fromStdString(path));
}

void TDisWindow::btnRecClick() {
    auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
    if (!channel) return;
    // Any manual click turns off resuming a recording, whether this click starts or stops one.
    channel->SetResumeRecording(false);
    if (channel->Recording()) {
        const std::unique_ptr<CRecorder> stopped = channel->StopRecording();
        ShowRecording(false);
        // The stopped recorder is checked afterwards, so an error raised while finishing still
        // reaches the user.
        if (stopped->GetState() == CRecorder::kFailed) RecordFailed(QString::fromStdString(stopped->Error()));
        return;
    }
    std::string path, error;
    if (!channel->StartRecording(path, error)) {
        RecordFailed(QString::fromStdString(error));
        return;
    }
    ShowRecording(true);
}

void TDisWindow::btnTalkClick() {
    auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
    // Any state but off, such as a talk still starting, makes the click stop it.
    if (channel && channel->Session().TalkState() != CCameraSession::kTalkOff)
        StopTalk();
    else
        StartTalk();
}

void TDisWindow::StartTalk() {
    auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
    if (!channel || !m_manager) return;
    TDisWindow* other = m_manager->TalkPane();
    // Only one pane talks at a time: another pane's talk is stopped and this pane becomes the
    // manager's talk pane before the session starts.
    if (other && other != this) other->StopTalk();
    m_manager->SetTalkPane(this);
    channel->Session().StartTalk(m_manager->microphone);
    // Resetting the last seen state means an immediate failure to start is handled by UpdateTalk
    // as a talk that ended, so its reason is shown.
    m_talkSeen = -1;
    UpdateTalk();
    m_talkTimer.start();
}

void TDisWindow::StopTalk() {
    if (auto* channel = dynamic_cast<CChannelP2p*>(m_channel)) channel->Session().StopTalk();
    UpdateTalk();
}

bool TDisWindow::TalkShown() const {
    return !m_talkMark->isHidden();
}

QString TDisWindow::TalkText() const {
    return TalkShown() ? m_talkMark->text() : QString();
}

// Polled every 200 ms while talking: a starting talk shows "...", an active one the talking text,
// both green with the button held down; on the change to off the timer stops, the talk pane is
// released and a reason is shown in red.
void TDisWindow::UpdateTalk() {
    auto* channel = dynamic_cast<CChannelP2p*>(m_channel);
    const int state = channel ? channel->Session().TalkState() : CCameraSession::kTalkOff;
    auto text = [this](int which, const char* fallback) {
        return m_manager && m_manager->TalkText ? m_manager->TalkText(which) : QString::fromUtf8(fallback);
    };
    m_btnTalk->setDown(state != CCameraSession::kTalkOff);
    if (state != CCameraSession::kTalkOff) {
        m_talkMark->setStyleSheet("color: #0a8a0a; font-weight: bold;");
        m_talkMark->setText(state == CCameraSession::kTalkOn ? text(kOtherTalking, "对讲中") : "...");
        m_talkMark->show();
    } else if (m_talkSeen != CCameraSession::kTalkOff && channel) {
        // The talk ended: by the user, or refused or ended by the camera, or
        // it could not start here. A reason stays in the title bar a while.
        m_talkTimer.stop();
        if (m_manager && m_manager->TalkPane() == this) m_manager->SetTalkPane(nullptr);
        const int refusal = channel->Session().TalkRefusal();
        const QString error = QString::fromStdString(channel->Session().TalkError());
        QString reason;
        if (refusal == ioctrl::STalkReply::kBusy) reason = text(kOtherTalkBusy, "busy");
        if (refusal == ioctrl::STalkReply::kSpeakerOff) reason = text(kOtherTalkSpeakerOff, "speaker off");
        // An error text from the session overrides any refusal; a refusal code other than busy or
        // speaker off is shown as its number in the failed text.
        if (refusal != 0 && reason.isEmpty()) reason = text(kOtherTalkFailed, "%1").arg(refusal);
        if (!error.isEmpty()) reason = text(kOtherTalkFailed, "%1").arg(error);
        if (reason.isEmpty()) {
            m_talkMark->hide();
        } else {
            m_talkMark->setStyleSheet("color: #e00000; font-weight: bold;");
            m_talkMark->setText(reason);
            m_talkMark->setToolTip(reason);
            m_talkMark->show();
            // The timer is bound to this pane, so it never runs after the pane is gone; the reason
            // is hidden after 5 s unless a new talk holds the button down by then.
            QTimer::singleShot(5000, this, [this] {
                if (!m_btnTalk->isDown()) m_talkMark->hide();
            });
        }
    } else if (!channel) {
        // With no channel the polling stops and the mark is hidden without any reason.
        m_talkTimer.stop();
        m_talkMark->hide();
    }
    m_talkSeen = state;
}

void TDisWindow::RecordFailed(const QString& reason) {
    if (m_manager && m_manager->RecordFailed) m_manager->RecordFailed(reason);
}

void TDisWindow::btnPreviewClick() {
    // The preview button closes the pane's channel.
    if (m_channel) m_channel->Close();
}
