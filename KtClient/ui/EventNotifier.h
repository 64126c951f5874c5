// Tells the user of a camera's event: a desktop notification through the
// freedesktop notification service on the session bus (D-Bus), with the
// camera's name, the time and the picture, whose default action ("open")
// opens the camera; where no such service answers, the tray icon's message.
//
// Threads: the interface thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// How many of one camera's events are shown and get their picture kept: a
// burst of kBurst at once, then one more every kRefillMs. A camera may tell of
// events as often as it likes; beyond this they are only listed, so a
// chattering or hostile camera neither floods the desktop nor fills the disk.
class CEventGate {
public:
    static constexpr int kBurst = 4;
    static constexpr int64_t kRefillMs = 15000;
    // Whether the camera's next event is shown (nowMs: a steady clock in
    // milliseconds); Take spends its share on one.
    bool Ready(const std::string& uid, int64_t nowMs);
    void Take(const std::string& uid);

private:
    struct tagBucket {
        double tokens = kBurst;
        int64_t atMs = 0;
    };
    std::map<std::string, tagBucket> m_buckets;
};

class CEventNotifier : public QObject {
    Q_OBJECT

public:
    explicit CEventNotifier(QObject* parent = nullptr);
    ~CEventNotifier() override;

    // One event. picture: the path of its JPEG (empty: none).
    void Notify(const std::string& uid, const QString& title, const QString& body, const QString& picture);
    // The user asked to see the camera of a notification.
    std::function<void(const std::string& uid)> OnOpen;
    // Notifications the service took (its ids), for tests and the tray's count.
    int Shown() const { return m_shown; }

private slots:
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);

private:
    void ShowInTray(const std::string& uid, const QString& title, const QString& body);

    std::map<uint, std::string> m_uids;  // the service's ids of our notifications
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::string m_trayUid;  // the camera of the tray's last message
    int m_shown = 0;
    bool m_listening = false;
};
