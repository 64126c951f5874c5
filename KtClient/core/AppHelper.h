// The single-instance rule. The first instance holds a lock file named after the
// instance name and serves a local socket of the same name; a later instance
// finds the lock taken, hands its link (possibly empty) over that socket, waits
// until the first instance has taken it, and exits without touching the store
// or the network. A lock left by a crashed instance is taken over.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class CAppHelper : public QObject {
public:
    // Called on the first instance's main thread for every hand-over: an empty
    // link only asks it to come to the front.
    using LinkHandler = std::function<void(const std::string& link)>;

    explicit CAppHelper(QObject* parent = nullptr);
    ~CAppHelper() override;

    // True when this process is the first instance; it then holds the instance
    // until ReleaseInstance. False when another instance runs (or the lock
    // cannot be had, which counts as a running instance).
    bool IsFirstInstance(const std::string& name);
    void ReleaseInstance();
    void SetLinkHandler(LinkHandler handler) { m_handler = std::move(handler); }

    // From a later instance: hands the link to the running one; true when it
    // confirmed within timeoutMs.
    static bool SendToRunningInstance(const std::string& name, const std::string& link, int timeoutMs = 5000);

    // What a later instance does with its first argument (or none): the link,
    // less one trailing "/", goes to the running instance. Always 0, the exit code.
    static int HandOver(const std::string& name, int argc, char** argv);

    // Lock-file path and socket name for an instance name (per user).
    static QString LockPath(const std::string& name);
    static QString ServerName(const std::string& name);

private:
    void OnNewConnection();

    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    LinkHandler m_handler;
};
