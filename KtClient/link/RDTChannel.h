// A file transfer over an RDT channel of a camera session: firmware and music
// go up, recordings come down, each behind a 152-byte header in 5120-byte
// pieces, with progress for the dialog's timer. The object stays valid until
// its transfer thread has ended: closing or deleting it aborts the channel and
// joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CDevNode;

class RDTChannel {
public:
    ~RDTChannel();
    RDTChannel(const RDTChannel&) = delete;
    RDTChannel& operator=(const RDTChannel&) = delete;

    // Null when the session has no IOTC session or no AV index.
    static RDTChannel* newRDTChannel(CDevNode* session, int channel);

    bool startUpload(const std::string& localPath, const std::string& fileName);
    // The local path is the caller's: it decides the folder and takes only a
    // base name from the camera (see SafeBaseName).
    bool startDownload(const std::string& fileName, const std::string& localPath);
    void rdtClose();

    int progress() const { return m_progress; }
    bool finished() const { return m_finished; }
    bool done() const { return m_done; }

    int rdtWrite(const void* data, int length);
    int rdtRead(void* buffer, int length);

    // A camera's file name reduced to a plain base name: no directories, no "..",
    // no control characters; empty when nothing usable is left.
    static std::string SafeBaseName(const std::string& name);

private:
    RDTChannel(CDevNode* session, int channel);
    bool rdtOpen();
    void upload_thread();
    void download_thread();
    static bool IsFatal(int result);

    CDevNode* m_session;
    int m_channel;
    int m_sid;
    std::atomic<int> m_rdtId{-1};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_progress{0};
    std::string m_first;
    std::string m_second;
    std::mutex m_closeLock;
    std::thread m_thread;
};
