// Video panes.
#include "DisWindow.h"

#include <QDragEnterEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "AppEnv.h"
#include "ChannelP2p.h"

namespace {

// Maps an image number to an icon file under the application's icons folder: 2 snapshot, 3 sound
// on, 4 sound off and 5 record. Every other number falls to the close icon, so the preview button,
// created with 8, shows the close icon.
QIcon PaneIcon(int image) {
    switch (image) {
        case 2: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/snapshot.svg"));
        case 3: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/sound-on.svg"));
        case 4: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/sound-off.svg"));
        case 5: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/record.svg"));
        default: return QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/close.svg"));
    }
}

// Builds one flat (auto-raise) title-bar button sized 17×15 so it fits the 17-pixel title bar,
// with a 13×13 icon. The object name lets findChild locate it by name.
QToolButton* ToolButton(QWidget* parent, const char* name, const QString& hint, int image) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setIcon(PaneIcon(image));
    b->setAutoRaise(true);
    b->setFixedSize(17, 15);
    b->setIconSize(QSize(13, 13));
    return b;
}

}  // namespace

// The logo over the video panel forwards the pane's events like the panel.
class TDisWindow::CLogoLabel : public QLabel {
public:
    // The logo's parent is the pane rather than the video panel, so it sits over the panel as a
    // sibling. It accepts drops so that a drag onto the idle logo reaches the pane's handlers
    // exactly as a drag onto the panel does.
    explicit CLogoLabel(TDisWindow* pane) : QLabel(pane), m_pane(pane) { setAcceptDrops(true); }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (m_pane->OnMouseDown) m_pane->OnMouseDown(m_pane, e->button());
    }
    void mouseDoubleClickEvent(QMouseEvent*) override {
        if (m_pane->OnDblClick) m_pane->OnDblClick(m_pane);
    }
    void dragEnterEvent(QDragEnterEvent* e) override {
        // The drag is accepted only when a handler is set and returns true; with no handler it is
        // refused, and no drop follows.
        if (m_pane->OnDragOver ? m_pane->OnDragOver(m_pane, e->mimeData()) : false) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        if (m_pane->OnDragDrop) m_pane->OnDragDrop(m_pane, e->mimeData());
    }

private:
    TDisWindow* m_pane;
};

// These attributes make the panel a native window that Qt neither paints nor fills. Frames drawn
// into it by the decoder are therefore not overwritten by a Qt repaint.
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

// The button goes to the pane's handler; with no handler set, the press is dropped and is not
// passed to the base class.
void CVideoPanel::mousePressEvent(QMouseEvent* e) {
    if (m_pane->OnMouseDown) m_pane->OnMouseDown(m_pane, e->button());
}

void CVideoPanel::mouseDoubleClickEvent(QMouseEvent*) {
    if (m_pane->OnDblClick) m_pane->OnDblClick(m_pane);
}

void CVideoPanel::dragEnterEvent(QDragEnterEvent* e) {
    // Same rule as the logo's: a missing handler refuses the drag.
    if (m_pane->OnDragOver ? m_pane->OnDragOver(m_pane, e->mimeData()) : false) e->acceptProposedAction();
}

void CVideoPanel::dropEvent(QDropEvent* e) {
    if (m_pane->OnDragDrop) m_pane->OnDragDrop(m_pane, e->mimeData());
}

// One function-local static is shared by all panes and returned by reference, so callers assign it
// directly. It starts null.
TDisWindow*& TDisWindow::SoundPane() {
    static TDisWindow* pane = nullptr;
    return pane;
}

// Shared by every pane and empty until set; btnPicClick tests it before calling it.
std::function<void(const QString&)>& TDisWindow::ShowPicture() {
    static std::function<void(const QString&)> show;
    return show;
}

TDisWindow::TDisWindow(QWidget* owner, TWindowMgr* manager) : QWidget(owner), m_manager(manager) {
    setObjectName("DisWindow");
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
    // These tooltips are built-in defaults.
    m_btnPic = ToolButton(pnlICO, "btnPic", QString::fromUtf8("抓图"), 2);
    m_btnSound = ToolButton(pnlICO, "btnSound", QString::fromUtf8("声音"), 4);
    m_btnRec = ToolButton(pnlICO, "btnRec", QString::fromUtf8("录像"), 5);
    // The record button is laid out but stays hidden.
    m_btnRec->hide();
    m_btnPreview = ToolButton(pnlICO, "btnPreview", QString(), 8);
    icoLayout->addWidget(m_btnPic);
    icoLayout->addWidget(m_btnSound);
    icoLayout->addWidget(m_btnRec);
    icoLayout->addWidget(m_btnPreview);
    titleLayout->addWidget(pnlICO);
    layout->addWidget(m_pnlTitle);

    m_pnlVideo = new CVideoPanel(this);
    layout->addWidget(m_pnlVideo, 1);
    // The logo is not in the layout; resizeEvent and ShowLogo copy the panel's geometry onto it.
    m_logo = new CLogoLabel(this);
    m_logo->setObjectName("imgLogo");
    m_logo->setScaledContents(true);
    m_logo->setStyleSheet("background-color: black;");
    m_logo->hide();

    // Passing true makes a click here turn off the sound of whichever other pane has it first.
    QObject::connect(m_btnSound, &QToolButton::clicked, this, [this] { btnSoundClick(true); });
    QObject::connect(m_btnPic, &QToolButton::clicked, this, [this] { btnPicClick(); });
    QObject::connect(m_btnPreview, &QToolButton::clicked, this, [this] { btnPreviewClick(); });
    // Each new pane starts with its buttons disabled and is hidden until its owner shows it.
    EnableButtons(false);
    hide();
}

TDisWindow::~TDisWindow() {
    // Clears the shared sound slot when it names this pane, so no later click reaches a destroyed
    // pane, and gives the channel a null window.
    if (SoundPane() == this) SoundPane() = nullptr;
    if (m_channel) m_channel->AttachWindow(nullptr);
}

void TDisWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The logo follows the panel because no layout moves it.
    m_logo->setGeometry(m_pnlVideo->geometry());
}

void TDisWindow::SetTitle(const QString& text) { m_title->setText(text); }

// winId() creates the native window if it does not exist yet.
HWND TDisWindow::VideoHandle() { return static_cast<HWND>(m_pnlVideo->winId()); }

void TDisWindow::EnableButtons(bool enable) {
    m_btnPreview->setEnabled(enable);
    m_btnPic->setEnabled(enable);
    m_btnSound->setEnabled(enable);
}

void TDisWindow::SetSoundImage(int image) {
    // The stored number is the sound state that btnSoundClick reads: 4 is off, 3 is on.
    m_soundImage = image;
    m_btnSound->setIcon(PaneIcon(image));
}

// When Logo.jpg is missing from the skin folder, the label keeps whatever pixmap it had, shown
// over its black background. It is raised so that it sits above the native panel.
void TDisWindow::ShowLogo(bool show) {
    if (show) {
        const QString path = QString::fromStdString(KtClient::GetSkinDir() + "Logo.jpg");
        if (QFile::exists(path)) m_logo->setPixmap(QPixmap(path));
    } else {
        m_logo->clear();
    }
    m_logo->setGeometry(m_pnlVideo->geometry());
    m_logo->setVisible(show);
    if (show) m_logo->raise();
}

// Example: pane A has sound on (slot = A, image 3) and the user clicks B. B first calls A with
// false; A sees image 3, turns off and shows 4. B then sees 4, turns on, shows 3 and takes the
// slot. Clicking A again while it is on skips the first step and turns it off.
void TDisWindow::btnSoundClick(bool byUser) {
    if (byUser && SoundPane() && SoundPane() != this) SoundPane()->btnSoundClick(false);
    // The slot is cleared before the channel is asked. If EnableSound fails, the slot stays empty
    // and the icon keeps its old state.
    SoundPane() = nullptr;
    if (!m_channel) return;
    const bool turnOn = m_soundImage == 4;
    if (!m_channel->EnableSound(turnOn)) return;
    if (turnOn) {
        SetSoundImage(3);
        SoundPane() = this;
    } else {
        SetSoundImage(4);
    }
}

void TDisWindow::btnPicClick() {
    if (!m_channel) return;
    // The capture is given an empty string. The viewer opens only when the returned path names an
    // existing file and a viewer hook has been set.
    const std::string path = m_channel->CapturePicture(std::string());
    if (path.empty() || !QFile::exists(QString::fromStdString(path)) || !ShowPicture()) return;
    ShowPicture()(QString::fromStdString(path));
}

void TDisWindow::btnPreviewClick() {
    // The preview button (close icon) closes the pane's channel.
    if (m_channel) m_channel->Close();
}
