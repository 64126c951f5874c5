// The media download dialog: lists the days and the recording files on one
// camera's memory card and downloads the checked files, one after another,
// into a folder the user picks. Replies reach it through OnDevMsg on the
// interface thread; the files move over RDT channels (RDTChannel).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CDevNode;
class CTutkNet;
class RDTChannel;

class TMediaDownload : public QDialog {
public:
    // net: the link the camera's session lives in.
    TMediaDownload(QWidget* parent, const std::string& uid, CTutkNet& net);
    ~TMediaDownload() override;

    const std::string& Uid() const { return m_uid; }
    // A control-message reply of this dialog's camera (interface thread only).
    void OnDevMsg(int type, const uint8_t* data, int length);
    // The camera's state; offline closes the dialog without asking.
    void OnDeviceState(bool online);
    // Closes without the question about a running transfer.
    void ForceClose();
    // Opens on the day of a moment (ms since the epoch, the camera's clock, which
    // names its recordings in UTC) and lists its recordings from a minute before
    // it to ten minutes after, once the camera has told its days.
    void PresetMoment(int64_t timeMs) { m_presetMs = timeMs; }

    void btnSearchClick();
    void btnDownloadClick();
    // True while the busy overlay covers the form (a query or a download runs).
    bool Busy() const;

    QComboBox* cbbDate;
    QTimeEdit* edtBeg;
    QTimeEdit* edtEnd;
    QPushButton* btnSearch;
    QTreeWidget* lvFile;
    QPushButton* btnSel;
    QPushButton* btnNotSel;
    QPushButton* btnDownload;
    QCheckBox* chkMp4;     // also save each downloaded recording as MP4
    QPushButton* btnPlay;  // plays the last downloaded recording
    QLabel* pnlInfo;
    QProgressBar* rzprgrsbrProgress;
    QLabel* lblFile;
    QTimer* tmrDownload;

    // What the dialog asks of the user and the desktop; tests replace them.
    std::function<QString(const QString& title)> ChooseFolder;  // empty: cancelled
    std::function<void(const QString& text)> ShowError;
    std::function<void(const QString& text)> ShowInfo;
    std::function<bool(const QString& text)> AskStop;  // true: stop the transfer
    std::function<void(const QString& folder)> OpenFolder;
    std::function<void(const QString& path)> PlayFile;
    // Texts of the play button and the MP4 choice (the main window's language).
    void SetPlayTexts(const QString& play, const QString& saveMp4);
    // The last recording downloaded whole (its MP4 copy when one was made).
    const QString& LastDownload() const { return m_lastDownload; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void reject() override;

private:
    bool FormCloseQuery();
    void FormClose();
    void ShowBusy();
    void HideBusy();
    void Send(uint32_t type, const std::vector<uint8_t>& payload);
    void RequestFile();
    void OnDownloadReply(const uint8_t* data, int length);
    void tmrDownloadTimer();
    void DeleteChannel();
    void DownloadFailed();
    // A file that arrived whole: offered for playing, and made into MP4 when asked.
    void AfterDownload();
    QString Msg(int index) const;

    std::string m_uid;
    CTutkNet* m_net;
    std::map<int, QString> m_days;         // year*10000 + month*100 + day -> display text
    int64_t m_presetMs = 0;                // the moment to list once the days are known (0: none)
    std::vector<std::string> m_downloads;  // camera file names in list order
    std::vector<std::string> m_failed;     // files of this run that did not arrive whole
    size_t m_fileIndex = 0;
    QString m_folder;     // ends in '/'
    QString m_localPath;  // the file being downloaded
    QString m_lastDownload;
    std::shared_ptr<CDevNode> m_session;  // keeps the node alive while its channel runs
    std::unique_ptr<RDTChannel> m_channel;
    bool m_forceClose = false;
    bool m_closed = false;
    std::vector<std::string> m_msgs;
    std::vector<std::string> m_others;
};
