// A pane of the video grid: a title bar with its tool buttons over a native,
// black video panel that the decode engine draws into from its own thread
// (Qt never paints it), and the idle logo shown over the panel when nothing
// plays. Mouse and drag events of the panel and the logo go to the pane's
// handlers, which the pane manager and the main window set.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>

#include "Pubinc/BasePlaySDK.h"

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
    // An exposed panel presents its channel's last picture again.
    void paintEvent(QPaintEvent*) override;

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

    // The video panel is shown only while a channel plays in the pane: its
    // native window has no background the X server could repaint, so an empty
    // pane shows the pane's own uniform background (or the logo) instead.
    void SetPlaying(bool playing);
    bool Playing() const { return m_playing; }
    // A stream that stopped sending: the frozen picture dimmed, with a text
    // over it (e.g. "No signal" and the time of the last picture).
    void SetStalled(bool stalled, const QString& text = QString());
    bool StallMarked() const;
    // The marker's text (empty while unmarked).
    QString StallText() const;
    // Tool tips of the snapshot and sound buttons (localised by the main window).
    void SetButtonHints(const QString& snapshot, const QString& sound);

    void SetRecordHint(const QString& record);
    // The recording mark of the title bar: a red dot and the time recorded.
    void ShowRecording(bool on);
    bool RecordingShown() const;
    QString RecordingText() const;

    // Buttons of the title bar; enabled while a channel plays.
    void EnableButtons(bool enable);
    void SetSoundImage(int image);  // 3 sound on, 4 sound off
    int SoundImage() const { return m_soundImage; }
    QToolButton* btnPic() const { return m_btnPic; }
    QToolButton* btnSound() const { return m_btnSound; }
    QToolButton* btnPreview() const { return m_btnPreview; }
    QToolButton* btnRec() const { return m_btnRec; }
    QToolButton* btnTalk() const { return m_btnTalk; }

    void btnSoundClick(bool byUser = true);
    void btnPicClick();
    void btnPreviewClick();
    // Starts or stops recording the pane's live stream.
    void btnRecClick();
    // Talk-back through the pane's camera: starts it (ending another pane's)
    // or stops it. The pane marks the talk while it runs and says why one
    // was refused or ended by the camera.
    void btnTalkClick();
    void StartTalk();
    void StopTalk();
    bool TalkShown() const;
    // The text of the talk mark (empty while hidden).
    QString TalkText() const;

    // Event properties (set by the pane manager and the main window).
    std::function<void(TDisWindow*, Qt::MouseButton)> OnMouseDown;
    std::function<void(TDisWindow*)> OnDblClick;
    std::function<bool(TDisWindow*, const QMimeData*)> OnDragOver;
    std::function<void(TDisWindow*, const QMimeData*)> OnDragDrop;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    // A pane takes clicks and drops whether or not it plays: while nothing
    // plays the video panel is hidden and the pane itself is what is under
    // the pointer (the title bar passes its clicks here too).
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void UpdateRecording();
    void UpdateTalk();  // follows the session's talk state (a timer while it is not off)
    void RecordFailed(const QString& reason);

    friend class CVideoPanel;
    class CLogoLabel;
    class CStallMarker;

    int m_tag = 0;
    TWindowMgr* m_manager;
    CChannel* m_channel = nullptr;
    QWidget* m_pnlTitle;
    QLabel* m_title;
    QToolButton* m_btnPic;
    QToolButton* m_btnSound;
    QToolButton* m_btnRec;
    QToolButton* m_btnPreview;
    QToolButton* m_btnTalk;
    QLabel* m_talkMark;
    QTimer m_talkTimer;
    int m_talkSeen = 0;  // the session's talk state at the last look
    CVideoPanel* m_pnlVideo;
    QLabel* m_logo;
    CStallMarker* m_stall;
    QLabel* m_recMark;
    QTimer m_recTimer;
    QElapsedTimer m_recClock;
    QPixmap m_lastPicture;
    int m_soundImage = 4;
    bool m_playing = false;
};
