// A pane of the video grid: a title bar with its tool buttons over a native,
// black video panel that the decode engine draws into from its own thread
// (Qt never paints it), and the idle logo shown over the panel when nothing
// plays. Mouse and drag events of the panel and the logo go to the pane's
// handlers, which the pane manager and the main window set.
#pragma once

#include <QLabel>
#include <QMimeData>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "BasePlaySDK.h"

class TWindowMgr;
class CChannel;
class TDisWindow;

// The drawing target: a native window Qt never paints.
class CVideoPanel : public QWidget {
public:
    explicit CVideoPanel(TDisWindow* pane);
    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void paintEvent(QPaintEvent*) override {}

private:
    TDisWindow* m_pane;
};

class TDisWindow : public QWidget {
public:
    TDisWindow(QWidget* owner, TWindowMgr* manager);
    ~TDisWindow() override;

    int Tag() const { return m_tag; }
    void SetTag(int tag) { m_tag = tag; }
    TWindowMgr* Manager() const { return m_manager; }
    CChannel* Channel() const { return m_channel; }
    void SetChannel(CChannel* channel) { m_channel = channel; }

    void SetTitle(const QString& text);
    QString Title() const { return m_title->text(); }
    void ShowLogo(bool show);
    bool LogoShown() const { return m_logo->isVisible(); }
    // X11 window id of the video panel (the decode engine's target).
    HWND VideoHandle();
    QWidget* VideoPanel() const { return m_pnlVideo; }

    // Buttons of the title bar; enabled while a channel plays.
    void EnableButtons(bool enable);
    void SetSoundImage(int image);  // 3 sound on, 4 sound off
    int SoundImage() const { return m_soundImage; }
    QToolButton* btnPic() const { return m_btnPic; }
    QToolButton* btnSound() const { return m_btnSound; }
    QToolButton* btnPreview() const { return m_btnPreview; }

    void btnSoundClick(bool byUser = true);
    void btnPicClick();
    void btnPreviewClick();

    // Event properties (set by the pane manager and the main window).
    std::function<void(TDisWindow*, Qt::MouseButton)> OnMouseDown;
    std::function<void(TDisWindow*)> OnDblClick;
    std::function<bool(TDisWindow*, const QMimeData*)> OnDragOver;
    std::function<void(TDisWindow*, const QMimeData*)> OnDragDrop;
    // Shows a snapshot file (the picture viewer); set by the main window.
    static std::function<void(const QString& path)>& ShowPicture();

    // The pane whose sound is on, at most one in the process.
    static TDisWindow*& SoundPane();

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    friend class CVideoPanel;
    class CLogoLabel;

    int m_tag = 0;
    TWindowMgr* m_manager;
    CChannel* m_channel = nullptr;
    QWidget* m_pnlTitle;
    QLabel* m_title;
    QToolButton* m_btnPic;
    QToolButton* m_btnSound;
    QToolButton* m_btnRec;
    QToolButton* m_btnPreview;
    CVideoPanel* m_pnlVideo;
    QLabel* m_logo;
    int m_soundImage = 4;
};
