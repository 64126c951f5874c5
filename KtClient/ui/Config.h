// The device configuration dialog: reads and changes the settings of one online
// camera (Wi-Fi, motion alarm, recording schedule, sound, memory card, time
// zone, password, firmware) through control messages of its session, and asks
// the maker's update server whether newer firmware exists. The main window sets
// the UID, shows the dialog modally and hands it every reply of that camera
// (OnDevMsg) and its online state (OnDeviceState) on the interface thread.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KtClient/ui/DeviceDialogs.h"
#include "iotc/ioctrl/IOCtrl.h"

class CTutkNet;
class RDTChannel;

class TConfig : public QDialog {
public:
    // net: the link the camera's session lives in.
    TConfig(QWidget* parent, CTutkNet& net);
    ~TConfig() override;

    void SetUid(const std::string& uid) { m_uid = uid; }
    const std::string& Uid() const { return m_uid; }
    // Base address of the update server (scheme, host, port and path prefix);
    // taken from sys.xml when the dialog is made, empty: no update check.
    void SetUpdateBaseUrl(const std::string& url) { m_baseUrl = url; }

    // A control-message reply of the dialog's camera; data is valid during the call only.
    void OnDevMsg(int type, const uint8_t* data, int length);
    // Offline closes the dialog; nothing else changes on a state report.
    void OnDeviceState(bool online);

    void ShowBusy();
    void HideBusy();
    // Asks the update server off the interface thread (at most about 5 s) and
    // enables btnUpdate for newer firmware only when the answer comes back.
    void CheckUpdate();
    // Whether the last check has come back (with or without an answer).
    bool UpdateCheckDone() const { return m_updateCheckDone; }

    // Message box with an empty caption; tests replace it.
    std::function<void(QMessageBox::Icon, const QString&)> Message;
    // File to upload (music: mp3, else bin); an empty result cancels. Tests replace it.
    std::function<QString(bool music)> ChooseFile;

    // The forms' time-zone text of an offset in minutes east of UTC ("GMT -03:30").
    static QString TimeZoneText(int offsetMinutes);
    // Whether an update server's reply body names firmware newer than current.
    static bool NewerFirmware(const std::string& body, const std::string& current);
    // The update check's address; every query value is URL-encoded.
    static std::string UpdateCheckUrl(const std::string& base, const std::string& uid,
                                      const ioctrl::tagDevInfo& info);

    QFrame* pnlInfo;
    QLabel* lblInfo;
    QProgressBar* rzprgrsbrProgress;
    QTabWidget* pgcConfig;
    QWidget *tsWifi, *tsAlarm, *tsRecord, *tsSound, *tsTF, *tsTime, *tsPass, *tsFW;
    QTreeWidget* lvWiFi;
    QLabel* RzLabel8;
    QLineEdit* edtWifiPass;
    QPushButton* btnWifiApply;
    QCheckBox* chkAlarm;
    QLabel* lbl1;
    QComboBox* cbbAlarmLevel;
    QGroupBox *RzGroupBox3, *RzGroupBox4;
    QCheckBox *chkTrigAudioOut, *chkTrigRec, *chkTrigPushMsg;
    QLabel *RzLabel6, *RzLabel7;
    QTimeEdit *edtAlarmBeg, *edtAlarmEnd;
    QPushButton* btnAlarmApply;
    QCheckBox* chkRec;
    QLabel *lblRecBeg, *RzLabel5;
    QTimeEdit *edtRecBeg, *edtRecEnd;
    QPushButton* btnRecApply;
    QCheckBox *chkSoundIn, *chkSoundOut;
    QPushButton* btnSoundApply;
    QLabel *RzLabel2, *RzLabel3, *RzLabel4;
    QLineEdit *edtTFStat, *edtTFTotal, *edtTFFree;
    QPushButton* btnTFFormat;
    QLabel* RzLabel1;
    QComboBox* cbbTimeZone;
    QPushButton* btnTZApply;
    QLabel *lblUser, *lblPass;
    QLineEdit* edtUser;
    CAsciiEdit* edtPass;
    QCheckBox* chkShowPass;
    QPushButton* btnPassApply;
    QLabel *lblID, *lblModel, *lblVer;
    QLineEdit *edtID, *edtModel, *edtVer;
    QPushButton *btnReboot, *btnUpdate, *btnFWUpload, *btnMusicUp;
    QTimer* tmrTF;
    QTimer* tmrUpload;

    void pgcConfigChange(int index);
    void btnWifiApplyClick();
    void btnAlarmApplyClick();
    void btnRecApplyClick();
    void btnSoundApplyClick();
    void btnTFFormatClick();
    void btnTZApplyClick();
    void btnPassApplyClick();
    void btnRebootClick();
    void btnUpdateClick();
    void btnFWUploadClick(bool music);

    // The access points in display order (strongest first).
    const std::vector<ioctrl::SWifiAp>& AccessPoints() const { return m_aps; }

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    bool m_updateCheckDone = true;
    void FormCreate();
    void FormShow();
    void FormClose();
    void tmrTFTimer();
    void tmrUploadTimer();
    void Send(uint32_t type, const std::vector<uint8_t>& payload = {});
    void ResultBox(const uint8_t* data, int length);
    void Msg(QMessageBox::Icon icon, int index);
    void ShowTfStatus(const ioctrl::STfStatus& st);
    void StartUpload(const uint8_t* data, int length);

    CTutkNet& m_net;
    std::string m_uid;
    std::string m_baseUrl;
    std::string m_uploadPath;
    std::vector<ioctrl::SWifiAp> m_aps;
    std::vector<std::string> m_msgs;
    std::vector<std::string> m_tfStates;
    std::unique_ptr<RDTChannel> m_upload;
    bool m_shown = false;
};
