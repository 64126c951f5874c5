// Screen saver inhibition over D-Bus; see ScreenSaver.h.
#include "KtClient/ui/ScreenSaver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "KtClient/core/AppEnv.h"

namespace {

// The service name doubles as the interface name in each call.
const char* const kService = "org.freedesktop.ScreenSaver";
const char* const kPath = "/org/freedesktop/ScreenSaver";
// A bus that does not answer must not hold up the start or the end of the client.
constexpr int kCallTimeoutMs = 2000;

}  // namespace

bool CScreenSaverInhibit::Inhibit() {
    // A second call keeps the cookie already held instead of taking another.
    if (m_active) return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Checking registration first makes a desktop without the service return false at once instead
    // of after the timeout.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Inhibit");
    call << QStringLiteral("Quelix Explorer") << QStringLiteral("Live video");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        KtClient::ClientTrace().OutErr(__FILE__, __LINE__, "ScreenSaver.Inhibit failed: %s",
                                       reply.errorMessage().toUtf8().constData());
        return false;
    }
    // The cookie is the handle UnInhibit needs to lift this inhibition.
    m_cookie = reply.arguments().first().toUInt();
    m_active = true;
    return true;
}

void CScreenSaverInhibit::Release() {
    if (!m_active) return;
    // Cleared before the call, so a missing bus or failed UnInhibit still leaves the object
    // inactive and the destructor does not retry.
    m_active = false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "UnInhibit");
    call << m_cookie;
    bus.call(call, QDBus::Block, kCallTimeoutMs);
}
