// The player window: plays a recording (a local MP4 or a camera's raw
// Annex-B file) through CFilePlayer into a native video panel, with play and
// pause, single steps, the six speeds, a position slider that seeks to the
// nearest earlier key frame, sound, snapshot and full screen.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "KtClient/rec/FilePlayer.h"

// Texts of the player, in the order of the main window's list after its own.
struct tagPlayerTexts {
    QString title = QString::fromUtf8("播放录像");
    QString play = QString::fromUtf8("播放");
    QString pause = QString::fromUtf8("暂停");
    QString step = QString::fromUtf8("单帧");
    QString sound = QString::fromUtf8("声音");
    QString snapshot = QString::fromUtf8("抓图");
    QString fullScreen = QString::fromUtf8("全屏");
    QString cannotPlay = QString::fromUtf8("无法播放 %1: %2");
};

class TPlayer : public QWidget {
public:
    // factory: the engine to use (tests give their own); null: OvPlay's.
    explicit TPlayer(QWidget* owner, const tagPlayerTexts& texts = tagPlayerTexts(),
                     CDecodeVideoFactory* factory = nullptr);
    ~TPlayer() override;

    // Opens the file and plays it; false with the reason shown in the window's title.
    bool OpenFile(const QString& path, QString* error = nullptr);
    CFilePlayer& Engine() { return m_player; }
    QWidget* VideoPanel() const { return m_pnlVideo; }
    bool FullScreen() const { return m_full; }

    void btnPlayClick();
    void btnStepClick();
    void cmbSpeedChange(int index);  // 0 slowest (1/8) .. 6 fastest (8x)
    void sldPosRelease();
    void btnSoundClick();
    void btnSnapClick();
    void btnFullClick();

    QToolButton* btnPlay;
    QToolButton* btnStep;
    QComboBox* cmbSpeed;
    QSlider* sldPos;
    QLabel* lblTime;
    QToolButton* btnSound;
    QToolButton* btnSnap;
    QToolButton* btnFull;

    // Shows a snapshot that was taken (the picture viewer); set by the main window.
    std::function<void(const QString& path)> ShowPicture;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void UpdatePosition();

    tagPlayerTexts m_texts;
    CFilePlayer m_player;
    CVideoOut* m_out = nullptr;
    QWidget* m_pnlVideo;
    QWidget* m_bar;
    QTimer m_tmrPos;
    QString m_path;
    bool m_full = false;
    QRect m_normal;  // the window's place before full screen
};
