// Desktop notifications of camera events; see EventNotifier.h.
#include "KtClient/ui/EventNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

#include "KtClient/core/AppEnv.h"

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

}  // namespace

// One token bucket per camera. A camera seen for the first time gets a full bucket of kBurst
// tokens stamped with now. Each later call adds the elapsed time divided by kRefillMs, capped at
// kBurst: after four Takes the bucket is empty, and 30000 ms later it holds 2 tokens. A clock that
// goes backwards adds nothing. Ready only looks and spends nothing.
bool CEventGate::Ready(const std::string& uid, int64_t nowMs) {
    auto [it, added] = m_buckets.try_emplace(uid);
    tagBucket& b = it->second;
    if (added) b.atMs = nowMs;
    if (nowMs > b.atMs) {
        b.tokens = std::min<double>(kBurst, b.tokens + double(nowMs - b.atMs) / double(kRefillMs));
        b.atMs = nowMs;
    }
    return b.tokens >= 1;
}

void CEventGate::Take(const std::string& uid) {
    auto it = m_buckets.find(uid);
    // An unknown camera is ignored, and the count never drops below zero.
    if (it != m_buckets.end()) it->second.tokens = std::max(0.0, it->second.tokens - 1);
}

CEventNotifier::CEventNotifier(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is connected, and Notify falls back to the tray.
    if (bus.isConnected()) {
        m_listening = bus.connect(kService, kPath, kService, "ActionInvoked", this,
                                  SLOT(ActionInvoked(uint, QString))) &&
                      bus.connect(kService, kPath, kService, "NotificationClosed", this,
                                  SLOT(NotificationClosed(uint, uint)));
    }
}

CEventNotifier::~CEventNotifier() = default;

void CEventNotifier::Notify(const std::string& uid, const QString& title, const QString& body,
                            const QString& picture) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        ShowInTray(uid, title, body);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    QVariantMap hints;
    if (!picture.isEmpty()) hints["image-path"] = QUrl::fromLocalFile(picture).toString();
    hints["category"] = "device";
    hints["desktop-entry"] = "quelix";
    // Arguments of the service's Notify method in order: application name, replaces id 0 (a new
    // notification), icon name, summary, body, actions as key/label pairs, hints, and expire
    // timeout -1 (the server's default).
    call << QString("Quelix Explorer") << uint(0) << QString("camera-web") << title << body
         << QStringList{"default", title} << hints << int(-1);
    // Asynchronous: the service may be slow, or (in tests) served by this thread.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    // Copies are captured because title and body are references that may no longer exist when the
    // reply arrives.
    const QString t = title, b = body;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, uid, t, b] {
        QDBusPendingReply<uint> reply = *watcher;
        watcher->deleteLater();
        if (reply.isError()) {
            ShowInTray(uid, t, b);  // no notification service on this desktop
            return;
        }
        // Maps the service's id to the camera so that ActionInvoked and NotificationClosed can
        // find it; Shown counts only the notifications the service accepted.
        m_uids[reply.value()] = uid;
        ++m_shown;
    });
}

void CEventNotifier::ActionInvoked(uint id, const QString& action) {
    auto it = m_uids.find(id);
    // Only the default action of one of these notifications opens a camera; the id is forgotten
    // first, so a repeated invocation does nothing.
    if (it == m_uids.end() || action != "default") return;
    const std::string uid = it->second;
    m_uids.erase(it);
    if (OnOpen) OnOpen(uid);
}

void CEventNotifier::NotificationClosed(uint id, uint) {
    m_uids.erase(id);
}

void CEventNotifier::ShowInTray(const std::string& uid, const QString& title, const QString& body) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The tray icon is created once, at the first fallback, and stays shown afterwards.
    if (!m_tray) {
        m_tray = std::make_unique<QSystemTrayIcon>(
            QIcon(QString::fromStdString(RbUtility::GetAppDir() + "icons/quelix.svg")));
        QObject::connect(m_tray.get(), &QSystemTrayIcon::messageClicked, this, [this] {
            // A click on the message opens the camera of the latest tray message, since each call
            // overwrites m_trayUid.
            if (OnOpen && !m_trayUid.empty()) OnOpen(m_trayUid);
        });
        m_tray->show();
    }
    m_trayUid = uid;
    m_tray->showMessage(title, body);
    ++m_shown;
}
