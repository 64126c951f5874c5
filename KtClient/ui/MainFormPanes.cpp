// The main window's panes: the cameras' channels, opening cameras and groups
// in panes, the PTZ panel, full screen, pane titles and the stall marker, and
// what the panes' buttons need of the window (snapshot viewer, player, the
// user told of sound and recording failures).
#include <QDateTime>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/MainFormTree.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/PicSee.h"
#include "KtClient/ui/SplitRect.h"

using namespace mainform;

std::shared_ptr<CChannelP2p> TOvKtMainForm::ChannelFor(const std::string& uid) {
    auto it = m_channels.find(uid);
    return it != m_channels.end() ? it->second : nullptr;
}

void TOvKtMainForm::KeepChannel(const tbDevice& device) {
    auto session = m_sessions.Keep(device);
    if (m_channels.count(session->Uid())) {
        RenameChannel(session->Uid(), session->Name());
        return;
    }
    m_channels[session->Uid()] = CChannelP2p::Create(session);
}

void TOvKtMainForm::DropChannel(const std::string& uid) {
    auto it = m_channels.find(uid);
    if (it != m_channels.end()) {
        if (it->second) it->second->Close();
        m_channels.erase(it);
    }
    m_sessions.Drop(uid);
}

void TOvKtMainForm::StopRecording(CChannelP2p& channel) {
    channel.StopRecording();
    if (channel.Window()) channel.Window()->ShowRecording(false);
}

void TOvKtMainForm::OpenInPane(TDisWindow* pane, int stream) {
    QTreeWidgetItem* node = tvDevice->currentItem();
    if (!pane || !node) return;
    if (IsGroup(node)) {
        const int k = node->childCount();
        const int s = pane->Tag();
        if (m_mgr.PanesPerPage() < k + s) {
            const int grid = GetGridSize(k + s);
            m_mgr.SetPaneCount(grid * grid, 0);
        }
        CloseAllPanes();
        TDisWindow* target = pane;
        for (int i = 0; i < k && i < 16 && target; ++i) {
            if (auto channel = ChannelFor(UidOf(node->child(i)))) PlayInPane(target, channel.get(), stream);
            target = m_mgr.GetNextPane(target);
        }
    } else if (IsDevice(node)) {
        if (auto channel = ChannelFor(UidOf(node))) PlayInPane(pane, channel.get(), stream);
    } else {
        return;
    }
    m_mgr.DrawFrame();
}

void TOvKtMainForm::PlayInPane(TDisWindow* pane, CChannelP2p* channel, int stream) {
    if (!pane || !channel) return;
    channel->Close();
    if (pane->Channel()) pane->Channel()->Close();
    pane->ShowLogo(false);
    channel->AttachWindow(pane);
    channel->Open(stream);
    UpdatePtzPanel(pane);
}

void TOvKtMainForm::CloseAllPanes() {
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (CChannel* c = m_mgr.GetPane(i)->Channel()) c->Close();
    }
}

void TOvKtMainForm::UpdatePtzPanel(TDisWindow* pane) {
    bool visible = false;
    if (pane && pane->Channel()) {
        visible = static_cast<CChannelP2p*>(pane->Channel())->Session().HasPtz();
    }
    pnlPTZ->setVisible(visible);
}

// A held direction button repeats its command every tmrDecoderCtrl interval until released.
void TOvKtMainForm::PtzPress(int tag) {
    TDisWindow* pane = m_mgr.GetCurPane();
    if (!pane || !pane->Channel() || !pane->Channel()->IsOpen()) return;
    pane->Channel()->Ptz()->PtzControl(uint8_t(tag), strckbrYTSpeed->value(), -1, -1);
    m_ptzTag = tag;
    tmrDecoderCtrl.start();
}

void TOvKtMainForm::PtzRelease() {
    tmrDecoderCtrl.stop();
    TDisWindow* pane = m_mgr.GetCurPane();
    if (pane && pane->Channel() && pane->Channel()->IsOpen())
        pane->Channel()->Ptz()->PtzControl(kPtzTagStop, 0, -1, -1);
}

void TOvKtMainForm::tmrDecoderCtrlTimer() {
    TDisWindow* pane = m_mgr.GetCurPane();
    if (pane && pane->Channel() && pane->Channel()->IsOpen())
        pane->Channel()->Ptz()->PtzControl(uint8_t(m_ptzTag), strckbrYTSpeed->value(), -1, -1);
}

void TOvKtMainForm::PtzPreset(int command) {
    TDisWindow* pane = m_mgr.GetCurPane();
    if (pane && pane->Channel() && pane->Channel()->IsOpen())
        pane->Channel()->Ptz()->PtzControl(uint8_t(command), edtPreset->value(), -1, -1);
}

// Full screen moves pnlVideoWnd into a frameless top-level window over the
// primary screen and hides the application window; back, it returns to
// pnlPreview. pnlVideoWnd is moved as a native child between two windows, so
// Qt reparents its X window with every pane's video window inside it: made a
// top-level window itself, Qt destroys the old native windows of the panes
// and the pictures have nowhere to go.
void TOvKtMainForm::ToggleFullScreen() {
    if (!m_mgr.FullScreen()) {
        if (m_videoBounds.isNull()) m_videoBounds = pnlVideoWnd->geometry();
        if (!m_fullScreenHost) {
            m_fullScreenHost =
                new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            m_fullScreenHost->setObjectName("frmFullScreen");
            m_fullScreenHost->setWindowIcon(windowIcon());
            m_fullScreenHost->setWindowTitle(windowTitle());
            auto* layout = new QVBoxLayout(m_fullScreenHost);
            layout->setContentsMargins(0, 0, 0, 0);
            m_fullScreenHost->installEventFilter(this);
        }
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        m_fullScreenHost->setGeometry(screen.left(), screen.top(), screen.width() - 1, screen.height() - 1);
        m_fullScreenHost->layout()->addWidget(pnlVideoWnd);
        pnlVideoWnd->show();
        m_fullScreenHost->show();
        m_fullScreenHost->raise();
        m_fullScreenHost->activateWindow();
        hide();
    } else {
        pnlPreview->layout()->addWidget(pnlVideoWnd);
        pnlVideoWnd->show();
        show();
        m_fullScreenHost->hide();
        raise();
        activateWindow();
    }
    m_mgr.ToggleFullScreen();
    // Should a native window have been made anew, every attached channel gets its new handle.
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        if (pane->Channel())
            static_cast<CChannelP2p*>(pane->Channel())->GetVideoOut()->SetHwnd(pane->VideoHandle());
    }
    mniFullScrn->setChecked(m_mgr.FullScreen());
}

void TOvKtMainForm::RefreshPanes() {
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        if (auto* channel = static_cast<CChannelP2p*>(m_mgr.GetPane(i)->Channel())) channel->Refresh();
    }
}

void TOvKtMainForm::ShowChannelTitle(CChannelP2p& channel) {
    channel.Window()->SetTitle(
        QString("%1  %2KBps").arg(Q(channel.Name())).arg(int(channel.Session().BitRate())));
}

void TOvKtMainForm::RenameChannel(const std::string& uid, const std::string& name) {
    auto channel = ChannelFor(uid);
    if (!channel) return;
    channel->SetName(name);
    channel->Session().SetName(name);
    if (channel->IsOpen() && channel->Window()) ShowChannelTitle(*channel);
}

// A pane whose open channel has had no video frame for kStallMs shows the
// marker until the next frame arrives; the link keeps reconnecting meanwhile.
void TOvKtMainForm::MarkStalledPanes() {
    constexpr int64_t kStallMs = 3000;
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        auto* channel = static_cast<CChannelP2p*>(pane->Channel());
        const int64_t silent = channel ? channel->MsSinceVideo() : -1;
        if (silent < kStallMs) {
            pane->SetStalled(false);
            continue;
        }
        // A camera whose session was lost is being reached again; one that is
        // still logged in only stopped sending.
        QString text = Q(m_texts.Other(channel->Session().Online() ? kOtherNoSignal : kOtherReconnecting));
        if (const time_t last = channel->LastVideoTime()) {
            text += "\n" + Q(m_texts.Other(kOtherLastPicture))
                               .arg(QDateTime::fromSecsSinceEpoch(last).toString("yyyy-MM-dd HH:mm:ss"));
        }
        if (channel->ResumeRecording()) text += "\n" + Q(m_texts.Other(kOtherRecordingPaused));
        pane->SetStalled(true, text);
    }
}

void TOvKtMainForm::ShowPicture(const QString& path) {
    m_picSee->ShowFile(4, path);
    m_picSee->exec();
}

QString TOvKtMainForm::SoundFailed() {
    const QString text = Q(m_texts.Other(kOtherNoSound));
    if (!m_toldNoSound) {
        m_toldNoSound = true;
        QMessageBox::warning(this, QString(), text);
    }
    return text;
}

void TOvKtMainForm::RecordFailed(const QString& reason) {
    const QString text = Q(m_texts.Other(kOtherRecordStopped)).arg(reason);
    QTimer::singleShot(0, this, [this, text] { QMessageBox::warning(this, QString(), text); });
}

tagPlayerTexts TOvKtMainForm::PlayerTexts() const {
    tagPlayerTexts t;
    t.title = Q(m_texts.Other(kOtherPlayerTitle));
    t.play = Q(m_texts.Other(kOtherPlay));
    t.pause = Q(m_texts.Other(kOtherPause));
    t.step = Q(m_texts.Other(kOtherStep));
    t.sound = Q(m_texts.Other(kOtherSoundHint));
    t.snapshot = Q(m_texts.Other(kOtherSnapshotHint));
    t.fullScreen = Q(m_texts.Other(kOtherFullScreen));
    t.cannotPlay = Q(m_texts.Other(kOtherCannotPlay));
    return t;
}

void TOvKtMainForm::PlayFile(const QString& path) {
    if (!m_player) {
        m_player = new TPlayer(this, PlayerTexts());
        m_player->ShowPicture = [this](const QString& picture) { ShowPicture(picture); };
    }
    m_player->show();
    m_player->raise();
    m_player->activateWindow();
    QString error;
    if (!m_player->OpenFile(path, &error)) QMessageBox::warning(m_player, QString(), error);
}
