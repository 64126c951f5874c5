// The pane grid of the main window: 16 panes laid out a page at a time (1 to 16
// per page, some counts with a large pane), a current pane marked by a yellow
// frame, paging, zoom of one pane by double click, and full screen.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <vector>

#include "KtClient/ui/SplitRect.h"

class TDisWindow;

class TWindowMgr {
public:
    TWindowMgr() = default;
    ~TWindowMgr();
    TWindowMgr(const TWindowMgr&) = delete;
    TWindowMgr& operator=(const TWindowMgr&) = delete;

    void CreatePanes(QWidget* parent, int count, const QColor& colour);
    TDisWindow* GetPane(int index) const;
    TDisWindow* GetCurPane() const { return GetPane(m_curPane); }
    TDisWindow* GetNextPane(TDisWindow* pane) const;
    int PaneCount() const { return int(m_panes.size()); }

    bool Layout(int start, int count, bool zoom);
    void Relayout();
    void SetPaneCount(int count, int newCurrent);
    void PageUp();
    void PageDown();
    void ToggleZoom();
    bool ToggleFullScreen();
    void SelectPane(TDisWindow* pane);
    void DrawFrame();
    void HideFrame();

    bool FullScreen() const { return m_fullScreen; }
    bool Zoomed() const { return m_zoomed; }
    int PanesPerPage() const { return m_panesPerPage; }
    int CurPane() const { return m_curPane; }
    int FirstPane() const { return m_firstPane; }
    void SetState(int panesPerPage, int curPane, int firstPane) {
        m_panesPerPage = panesPerPage;
        m_curPane = curPane;
        m_firstPane = firstPane;
    }
    bool FrameVisible() const;

    std::function<void(TDisWindow* pane, TDisWindow* previous)> OnCurPaneChanged;
    std::function<bool(TDisWindow* pane, bool notFullScreen)> OnPaneContextMenu;
    // What the panes' buttons need of the window, set by the main window:
    // shows a snapshot file (the picture viewer);
    std::function<void(const QString& path)> ShowPicture;
    // tells the user that sound could not start although the stream plays (no audio
    // device) and gives the text for the button's tool tip;
    std::function<QString()> SoundFailed;
    // tells the user why a recording could not start or stopped by itself (a disk that
    // is full or too slow).
    std::function<void(const QString& reason)> RecordFailed;

    // Talk-back: the microphone to talk with (see Talker.h; "" = the system's
    // default), whether the talk button talks while held (else a click starts
    // and a click stops), and the localised texts of the talk (kOtherTalk...).
    std::string microphone;
    bool talkWhileHeld = false;
    std::function<QString(int text)> TalkText;
    // The pane that talks: at most one of the grid.
    TDisWindow* TalkPane() const { return m_talkPane; }
    void SetTalkPane(TDisWindow* pane) { m_talkPane = pane; }

    // The pane whose sound is on: at most one of the grid.
    TDisWindow* SoundPane() const { return m_soundPane; }
    void SetSoundPane(TDisWindow* pane) { m_soundPane = pane; }

    // The pane handlers of the grid (mouse down, double click).
    void PaneMouseDown(TDisWindow* pane, Qt::MouseButton button);
    void PaneDblClick(TDisWindow* pane);

private:
    void ShowPage(int start);
    void Frame();  // draws the frame when the current pane is on the shown page, hides it otherwise

    std::vector<TDisWindow*> m_panes;
    bool m_fullScreen = false;
    bool m_zoomed = false;
    int m_panesPerPage = 0;
    int m_curPane = 0;
    int m_firstPane = 0;
    QLabel* m_frame[4] = {nullptr, nullptr, nullptr, nullptr};  // left, top, right, bottom
    QWidget* m_parent = nullptr;
    TDisWindow* m_talkPane = nullptr;
    TDisWindow* m_soundPane = nullptr;
};
