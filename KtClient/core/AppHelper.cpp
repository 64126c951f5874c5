// Single instance over a lock file and a local socket.
//
// Hand-over message: a 32-bit little-endian length, then that many bytes of the
// link (at most 64 KiB); the first instance answers one byte 0x01 once its
// handler has run, so the later instance exits only after the link was taken.
#include "KtClient/core/AppHelper.h"

#include "KtClient/core/ShareCode.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

constexpr quint32 kMaxLink = 64 * 1024;

QString SafeName(const std::string& name) {
    QString out;
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? QChar(c) : QChar('_'));
    return out + "-" + QString::number(::getuid());
}

// The per-user runtime folder; lock and socket live side by side in it, so two
// clients with different runtime folders never meet.
QString RuntimeDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir;
}

}  // namespace

QString CAppHelper::LockPath(const std::string& name) {
    return RuntimeDir() + "/" + SafeName(name) + ".lock";
}

QString CAppHelper::ServerName(const std::string& name) {
    const QString dir = RuntimeDir();
    const QString path = dir + "/" + SafeName(name) + ".sock";
    // A socket path has room for about 100 bytes: a deeper runtime folder gets a name in
    // the temporary folder that is still its own (a digest of the folder's path).
    if (path.toUtf8().size() < 100) return path;
    const QByteArray digest =
        QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QDir::tempPath() + "/" + SafeName(name) + "-" + QString::fromLatin1(digest) + ".sock";
}

namespace {

// Whether a live instance answers on the socket.
bool ServerAnswers(const QString& server) {
    QLocalSocket probe;
    probe.connectToServer(server);
    const bool live = probe.waitForConnected(500);
    probe.abort();
    return live;
}

}  // namespace

CAppHelper::CAppHelper(QObject* parent) : QObject(parent) {}

CAppHelper::~CAppHelper() {
    ReleaseInstance();
}

bool CAppHelper::IsFirstInstance(const std::string& name) {
    ReleaseInstance();
    auto lock = std::make_unique<QLockFile>(LockPath(name));
    lock->setStaleLockTime(0);  // stale only when its owner process is gone
    if (!lock->tryLock(0)) return false;

    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so its former owner is gone; a socket it left behind is removed,
    // but never one that still answers (an instance that lost its lock file).
    if (ServerAnswers(ServerName(name))) return false;
    QLocalServer::removeServer(ServerName(name));
    if (!server->listen(ServerName(name))) return false;
    connect(server.get(), &QLocalServer::newConnection, this, &CAppHelper::OnNewConnection);
    m_lock = std::move(lock);
    m_server = std::move(server);
    return true;
}

void CAppHelper::ReleaseInstance() {
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    if (m_lock) {
        m_lock->unlock();
        m_lock.reset();
    }
}

void CAppHelper::OnNewConnection() {
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket* socket = m_server->nextPendingConnection();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < 4) return;
            QByteArray head = socket->peek(4);
            const quint32 length = quint8(head[0]) | (quint8(head[1]) << 8) | (quint8(head[2]) << 16) |
                                   (quint32(quint8(head[3])) << 24);
            if (length > kMaxLink) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < qint64(4 + length)) return;
            socket->read(4);
            const QByteArray link = socket->read(length);
            if (m_handler) m_handler(link.toStdString());
            socket->write("\x01", 1);
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

bool CAppHelper::SendToRunningInstance(const std::string& name, const std::string& link, int timeoutMs) {
    if (link.size() > kMaxLink) return false;
    QLocalSocket socket;
    socket.connectToServer(ServerName(name));
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray message(4, '\0');
    const quint32 length = quint32(link.size());
    for (int i = 0; i < 4; ++i) message[i] = char((length >> (8 * i)) & 0xFF);
    message += QByteArray(link.data(), qsizetype(link.size()));
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    }
    return socket.read(1) == "\x01";
}

int CAppHelper::HandOver(const std::string& name, int argc, char** argv) {
    const std::string link = argc > 1 && argv[1] ? KtClient::TrimLink(argv[1]) : std::string();
    SendToRunningInstance(name, link);
    return 0;
}
