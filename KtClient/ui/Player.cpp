// The player window.
#include "KtClient/ui/Player.h"

#include <sys/stat.h>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QProxyStyle>
#include <QScreen>
#include <QVBoxLayout>

#include <ctime>

#include "KtClient/core/AppEnv.h"
#include "KtClient/ui/ChannelP2p.h"

namespace {

// The drawing target: a native window Qt never paints; an exposed panel gets
// the engine's last picture again.
class CPlayerPanel : public QWidget {
public:
    CPlayerPanel(QWidget* parent, CFilePlayer& player) : QWidget(parent), m_player(player) {
        setObjectName("pnlVideo");
        // A native window gives winId() a real window handle, which OpenFile hands to the video
        // output to draw into.
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setMinimumSize(320, 180);
    }
    // With WA_PaintOnScreen, a null paint engine tells Qt it does no drawing of its own here; the
    // video output owns the pixels.
    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    void paintEvent(QPaintEvent*) override {
        // Without an opened decoder an exposed panel is left as it is.
        if (m_player.DecodeVideo()) m_player.DecodeVideo()->Refresh();
    }

private:
    CFilePlayer& m_player;
};

// Negative times show as zero and hours appear only from an hour up, e.g. 65000 ms gives 01:05 and
// 3725000 ms gives 1:02:05.
QString Clock(int64_t ms) {
    const long long s = std::max<int64_t>(0, ms) / 1000;
    return s >= 3600 ? QString::asprintf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60)
                     : QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

// A click anywhere on the position bar goes there (Qt's default steps a page).
class CClickToSeekStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // This hint names the mouse buttons that move the handle straight to the clicked point.
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}  // namespace

TPlayer::TPlayer(QWidget* owner, const tagPlayerTexts& texts, CDecodeVideoFactory* factory)
    : QWidget(owner, Qt::Window), m_texts(texts), m_player(factory) {
    setObjectName("Player");
    setWindowTitle(m_texts.title);
    // Closing only hides the window, so the same player is reused by the next OpenFile.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pnlVideo = new CPlayerPanel(this, m_player);
    layout->addWidget(m_pnlVideo, 1);
    m_bar = new QWidget(this);
    auto* bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(4, 2, 4, 2);
    auto button = [&](const char* name, const QString& text, bool checkable) {
        auto* b = new QToolButton(m_bar);
        b->setObjectName(name);
        b->setText(text);
        b->setCheckable(checkable);
        bar->addWidget(b);
        return b;
    };
    btnPlay = button("btnPlay", m_texts.pause, false);
    btnStep = button("btnStep", m_texts.step, false);
    cmbSpeed = new QComboBox(m_bar);
    cmbSpeed->setObjectName("cmbSpeed");
    cmbSpeed->addItems({"1/8x", "1/4x", "1/2x", "1x", "1.8x", "2.9x", "8x"});
    // Index 3 is 1x; cmbSpeedChange passes the index minus 3, so the list runs from -3 to +3
    // around normal speed.
    cmbSpeed->setCurrentIndex(3);
    bar->addWidget(cmbSpeed);
    sldPos = new QSlider(Qt::Horizontal, m_bar);
    sldPos->setObjectName("sldPos");
    auto* seekStyle = new CClickToSeekStyle();  // over the application's style
    // Parented to the slider so it is deleted with it.
    seekStyle->setParent(sldPos);
    sldPos->setStyle(seekStyle);
    bar->addWidget(sldPos, 1);
    lblTime = new QLabel(m_bar);
    lblTime->setObjectName("lblTime");
    bar->addWidget(lblTime);
    btnSound = button("btnSound", m_texts.sound, true);
    btnSnap = button("btnSnap", m_texts.snapshot, false);
    btnFull = button("btnFull", m_texts.fullScreen, true);
    layout->addWidget(m_bar);

    connect(btnPlay, &QToolButton::clicked, this, [this] { btnPlayClick(); });
    connect(btnStep, &QToolButton::clicked, this, [this] { btnStepClick(); });
    connect(cmbSpeed, &QComboBox::currentIndexChanged, this, [this](int i) { cmbSpeedChange(i); });
    connect(sldPos, &QSlider::sliderReleased, this, [this] { sldPosRelease(); });
    connect(btnSound, &QToolButton::clicked, this, [this] { btnSoundClick(); });
    connect(btnSnap, &QToolButton::clicked, this, [this] { btnSnapClick(); });
    connect(btnFull, &QToolButton::clicked, this, [this] { btnFullClick(); });
    connect(&m_tmrPos, &QTimer::timeout, this, [this] { UpdatePosition(); });
    // The position is polled every 200 ms; the timer runs only from a successful OpenFile to the
    // next close or open.
    m_tmrPos.setInterval(200);
    resize(800, 520);
}

TPlayer::~TPlayer() {
    // The engine was opened with m_out, so it is closed before the output is destroyed.
    m_player.Close();
    if (m_out) DestroyVideoOut(&m_out);
}

bool TPlayer::OpenFile(const QString& path, QString* error) {
    m_player.Close();
    // Nothing of the file before stays: the controls start over, and the panel's
    // window is cleared (unmapped and mapped again) so no old picture is left.
    m_tmrPos.stop();
    m_path.clear();
    sldPos->setRange(0, 0);
    lblTime->setText(Clock(0) + " / " + Clock(0));
    btnPlay->setText(m_texts.play);
    btnSound->setChecked(false);
    m_pnlVideo->hide();
    m_pnlVideo->show();
    // The output is made once and reused for every file; each open points it at the panel's
    // current window handle.
    if (!m_out) CreateVideoOut(&m_out);
    m_out->SetHwnd(static_cast<HWND>(m_pnlVideo->winId()));
    std::string reason;
    // On failure the controls keep their cleared state, the timer stays stopped and m_path stays
    // empty.
    if (!m_out || !m_player.Open(path.toStdString(), m_out, reason)) {
        const QString text =
            m_texts.cannotPlay.arg(QFileInfo(path).fileName(), QString::fromStdString(reason));
        setWindowTitle(text);
        if (error) *error = text;
        return false;
    }
    m_path = path;
    setWindowTitle(m_texts.title + " - " + QFileInfo(path).fileName());
    // The slider holds milliseconds as an int, so durations beyond INT32_MAX are capped.
    sldPos->setRange(0, int(std::min<int64_t>(m_player.DurationMs(), INT32_MAX)));
    sldPos->setValue(0);
    // Each file starts at normal speed; the combo box signals only when the index actually
    // changes.
    cmbSpeed->setCurrentIndex(3);
    btnPlay->setText(m_texts.pause);
    btnSound->setChecked(false);
    m_tmrPos.start();
    // Fills the time label at once rather than at the first timer tick.
    UpdatePosition();
    return true;
}

void TPlayer::UpdatePosition() {
    if (!m_player.IsOpen()) return;
    const int64_t at = m_player.PositionMs();
    // While the handle is held the slider is not moved under the user; the label still follows the
    // engine.
    if (!sldPos->isSliderDown()) sldPos->setValue(int(at));
    lblTime->setText(Clock(at) + " / " + Clock(m_player.DurationMs()));
}

void TPlayer::btnPlayClick() {
    if (m_player.Paused()) {
        m_player.Play();
        btnPlay->setText(m_texts.pause);
    } else {
        m_player.Pause();
        btnPlay->setText(m_texts.play);
    }
}

void TPlayer::btnStepClick() {
    m_player.Step();
    // The button's text names the next action, and after a step that is Play.
    btnPlay->setText(m_texts.play);
    UpdatePosition();
}

void TPlayer::cmbSpeedChange(int index) {
    // E.g. index 0 (1/8x) gives -3 and index 6 (8x) gives +3.
    m_player.SetSpeed(index - 3);
}

void TPlayer::sldPosRelease() {
    // The paused state is taken before the seek and decides the step below.
    const bool paused = m_player.Paused();
    m_player.Seek(sldPos->value());
    // A paused player shows the picture it went to (the key frame before) and stays paused.
    if (paused) m_player.Step();
    UpdatePosition();
}

void TPlayer::btnSoundClick() {
    // When the engine refuses sound the button is unchecked again.
    if (!m_player.SetSound(btnSound->isChecked())) btnSound->setChecked(false);
}

void TPlayer::btnSnapClick() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    const std::string path = SnapshotPath(KtClient::GetDataDir(), -1, "play_", local);
    // Makes each parent folder in turn, skipping the leading slash: for /a/b/c.jpg it makes /a and
    // /a/b; mkdir on an existing folder just fails, and the file name is never made a folder.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    // The viewer is asked only when the engine wrote the picture and a viewer is attached.
    if (m_player.Snapshot(path) && ShowPicture) ShowPicture(QString::fromStdString(path));
}

void TPlayer::btnFullClick() {
    if (m_full) {
        m_full = false;
        showNormal();
        // m_normal is the geometry saved on entering full screen; a null rectangle means none was
        // saved.
        if (!m_normal.isNull()) setGeometry(m_normal);
        btnFull->setChecked(false);
    } else {
        m_full = true;
        m_normal = geometry();
        showFullScreen();
        // Without a window manager the state alone does not resize the window.
        if (screen()) setGeometry(screen()->geometry());
        btnFull->setChecked(true);
    }
}

void TPlayer::keyPressEvent(QKeyEvent* e) {
    // Escape acts only in full screen; otherwise it goes to QWidget's default handling.
    if (e->key() == Qt::Key_Escape && m_full) {
        btnFullClick();
        return;
    }
    if (e->key() == Qt::Key_Space) {
        btnPlayClick();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TPlayer::closeEvent(QCloseEvent* e) {
    // Playback ends when the window closes, not only when it is destroyed.
    m_tmrPos.stop();
    m_player.Close();
    QWidget::closeEvent(e);
}
