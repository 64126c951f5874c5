// Pane grid.
#include "KtClient/ui/WindowMgr.h"

#include <QApplication>

#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/DisWindow.h"

TWindowMgr::~TWindowMgr() {
    // Panes are deleted newest first, then the frame lines, which are nulled because HideFrame and
    // FrameVisible test for null.
    for (auto it = m_panes.rbegin(); it != m_panes.rend(); ++it) delete *it;
    m_panes.clear();
    for (QLabel*& line : m_frame) {
        delete line;
        line = nullptr;
    }
}

void TWindowMgr::CreatePanes(QWidget* parent, int count, const QColor& colour) {
    m_parent = parent;
    // Indices 0 to 3 are left, top, right and bottom; DrawFrame relies on this order.
    static const char* const kNames[] = {"lblFrameLeft", "lblFrameTop", "lblFrameRight", "lblFrameBottom"};
    for (int i = 0; i < 4; ++i) {
        m_frame[i] = new QLabel(parent);
        m_frame[i]->setObjectName(kNames[i]);
        m_frame[i]->setAutoFillBackground(true);
        QPalette pal = m_frame[i]->palette();
        pal.setColor(QPalette::Window, colour);
        m_frame[i]->setPalette(pal);
        m_frame[i]->hide();
    }
    for (int i = 0; i < count; ++i) {
        auto* pane = new TDisWindow(parent, this);
        // Each pane's tag equals its index in m_panes, which GetPane, GetNextPane and Layout rely
        // on.
        pane->SetTag(i);
        pane->setObjectName(QString("DisWindow%1").arg(i));
        pane->OnMouseDown = [this](TDisWindow* p, Qt::MouseButton b) { PaneMouseDown(p, b); };
        pane->OnDblClick = [this](TDisWindow* p) { PaneDblClick(p); };
        pane->hide();
        m_panes.push_back(pane);
    }
    // Raised over the panes created after them so the frame stays on top.
    for (QLabel* line : m_frame) line->raise();
}

TDisWindow* TWindowMgr::GetPane(int index) const {
    return index >= 0 && index < int(m_panes.size()) ? m_panes[size_t(index)] : nullptr;
}

TDisWindow* TWindowMgr::GetNextPane(TDisWindow* pane) const {
    // With no pane the one after the current pane is given; past the last pane the result is null.
    return GetPane(pane ? pane->Tag() + 1 : m_curPane + 1);
}

bool TWindowMgr::Layout(int start, int count, bool) {
    const int total = int(m_panes.size());
    if (count <= 0 || count > total || start < 0 || start > total || !m_parent) return false;
    HideFrame();
    if (start + count > total) {
        // A page running past the end is moved back, e.g. 16 panes, 4 per page, start 14 becomes
        // 12, and the first pane follows.
        start = total - count;
        m_firstPane = start;
    }
    const QRect client = m_parent->rect();
    const auto rects = SplitRect(
        {client.left(), client.top(), client.left() + client.width(), client.top() + client.height()}, count,
        1);
    std::vector<TDisWindow*> idle;
    size_t next = 0;
    for (TDisWindow* pane : m_panes) {
        // Panes in the range take the rectangles in tag order; the others are hidden and their
        // channels closed when they ask for it.
        if (pane->Tag() >= start && pane->Tag() < start + count && next < rects.size()) {
            const tagPaneRect& r = rects[next++];
            pane->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
            pane->show();
            if (pane->Channel() && !pane->Channel()->IsOpen()) idle.push_back(pane);
        } else if (pane->isVisible()) {
            pane->hide();
            if (pane->Channel() && pane->Channel()->CloseWhenHidden()) pane->Channel()->Close();
        }
    }
    // Shown panes without an open channel get the logo, with an argument that is true when the
    // channel is not busy.
    for (TDisWindow* pane : idle) pane->ShowLogo(!pane->Channel()->IsBusy());
    Frame();
    return true;
}

void TWindowMgr::Relayout() {
    if (m_zoomed) {
        Layout(m_curPane, 1, true);
    } else {
        Layout(m_firstPane, m_panesPerPage, false);
    }
}

void TWindowMgr::SetPaneCount(int count, int newCurrent) {
    count = std::min(count, int(m_panes.size()));
    if (newCurrent >= 0 && newCurrent != m_curPane) {
        const int previous = m_curPane;
        m_curPane = newCurrent;
        if (OnCurPaneChanged) OnCurPaneChanged(GetPane(m_curPane), GetPane(previous));
    }
    // The page begins at the current pane; the count and unzoomed state are kept only when the
    // layout succeeds.
    m_firstPane = m_curPane;
    if (Layout(m_firstPane, count, false)) {
        m_zoomed = false;
        m_panesPerPage = count;
    }
    Frame();
}

void TWindowMgr::PageUp() {
    int start = m_firstPane - m_panesPerPage;
    // Before the first page it goes to 0, and from 0 it wraps to the last full page, e.g. 16
    // panes, 4 per page gives 12.
    if (start < 0) start = m_firstPane != 0 ? 0 : int(m_panes.size()) - m_panesPerPage;
    ShowPage(start);
}

void TWindowMgr::PageDown() {
    int start = m_firstPane + m_panesPerPage;
    // Past the end it wraps to the first page; a start inside the last page is moved back by
    // Layout.
    if (start >= int(m_panes.size())) start = 0;
    ShowPage(start);
}

// Lays out the page from start; the first pane becomes the start actually laid
// out (moved back when the page would run past the last pane).
void TWindowMgr::ShowPage(int start) {
    const int before = m_firstPane;
    m_firstPane = start;
    if (Layout(start, m_panesPerPage, m_zoomed)) {
        Frame();
    } else {
        // On failure the page stays where it was.
        m_firstPane = before;
    }
}

void TWindowMgr::ToggleZoom() {
    // With one pane per page zooming would change nothing.
    if (m_panesPerPage == 1) return;
    bool ok;
    if (!m_zoomed) {
        ok = Layout(m_curPane, 1, true);
        if (ok) m_zoomed = true;
    } else {
        ok = Layout(m_firstPane, m_panesPerPage, false);
        if (ok) m_zoomed = false;
    }
    if (ok) Frame();
}

bool TWindowMgr::ToggleFullScreen() {
    const bool ok = m_zoomed ? Layout(m_curPane, 1, true) : Layout(m_firstPane, m_panesPerPage, false);
    if (ok) {
        // The flag flips only when the relayout worked; it reaches the context menu handler
        // inverted.
        m_fullScreen = !m_fullScreen;
        Frame();
    }
    return ok;
}

void TWindowMgr::SelectPane(TDisWindow* pane) {
    // Null panes, panes this manager does not hold and the current pane are ignored.
    if (!pane || std::find(m_panes.begin(), m_panes.end(), pane) == m_panes.end() || pane->Tag() == m_curPane)
        return;
    const int previous = m_curPane;
    m_curPane = pane->Tag();
    Frame();
    if (OnCurPaneChanged) OnCurPaneChanged(pane, GetPane(previous));
}

bool TWindowMgr::FrameVisible() const {
    return m_frame[0] && m_frame[0]->isVisible();
}

void TWindowMgr::Frame() {
    const bool onPage =
        m_zoomed ? true : (m_curPane >= m_firstPane && m_curPane < m_firstPane + m_panesPerPage);
    TDisWindow* pane = GetCurPane();
    if (onPage && pane && pane->isVisible()) {
        DrawFrame();
    } else {
        HideFrame();
    }
}

void TWindowMgr::DrawFrame() {
    TDisWindow* pane = GetCurPane();
    if (!pane || !m_frame[0]) return;
    const QRect r = pane->geometry();
    // The lines sit in the one-pixel gap SplitRect leaves around each pane.
    m_frame[0]->setGeometry(r.left() - 1, r.top(), 1, r.height());
    m_frame[2]->setGeometry(r.left() + r.width(), r.top(), 1, r.height());
    m_frame[1]->setGeometry(r.left(), r.top() - 1, r.width(), 1);
    m_frame[3]->setGeometry(r.left(), r.top() + r.height(), r.width(), 1);
    for (QLabel* line : m_frame) {
        line->show();
        line->raise();
    }
}

void TWindowMgr::HideFrame() {
    for (QLabel* line : m_frame) {
        if (line) line->hide();
    }
}

void TWindowMgr::PaneMouseDown(TDisWindow* pane, Qt::MouseButton button) {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    if (button == Qt::LeftButton) {
        // A click on the current pane redraws the frame without a change notice.
        if (pane->Tag() == m_curPane) {
            DrawFrame();
        } else {
            const int previous = m_curPane;
            m_curPane = pane->Tag();
            DrawFrame();
            if (OnCurPaneChanged) OnCurPaneChanged(pane, GetPane(previous));
        }
    } else if (button == Qt::RightButton) {
        // The second argument is false in full screen.
        if (OnPaneContextMenu) OnPaneContextMenu(pane, !m_fullScreen);
    }
}

void TWindowMgr::PaneDblClick(TDisWindow*) {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    ToggleZoom();
}
