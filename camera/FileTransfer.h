// File transfers of one camera over RDT channels: a recording goes down
// (header, the file in 5120-byte pieces, then the camera waits for the
// header back with the completion flag), an upload comes up (header, file,
// then the camera sends the header back with the flag) and is stored in
// uploads/ under its plain name, written to a temporary name and renamed
// once complete. One thread per transfer; the IOTC channel is chosen here
// (1..31, free for that client) and told to the client in the reply.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "iotc/iotc_device.h"

namespace ktcam {

class CFileTransfers {
public:
    static constexpr size_t kPiece = 5120;
    static constexpr int kOpenTimeoutMs = 10000;
    static constexpr int kAckTimeoutMs = 30000;

    CFileTransfers(iotc::CIotcDevice& device, std::string uploadsDir, uint64_t uploadLimit);
    ~CFileTransfers();  // AbortAll()

    // Start sending path under the name `name`; the IOTC channel, or 0 when none is free.
    uint8_t StartDownload(int client, const std::string& path, const std::string& name);
    // Start receiving an upload; the IOTC channel, or 0 when none is free.
    uint8_t StartUpload(int client);
    // Aborts every running transfer and waits for its thread.
    void AbortAll();
    // Transfers whose thread still runs.
    size_t Running();

private:
    struct tagJob {
        int client = 0;
        uint8_t channel = 0;
        int rdt = -1;  // guarded by m_lock
        std::thread thread;
        bool ended = false;  // guarded by m_lock
    };
    tagJob* NewJob(int client);  // m_lock held; nullptr when no channel is free
    void Finish(tagJob* job);
    int Open(tagJob* job);
    bool WriteAll(int rdt, const void* data, size_t size);
    bool ReadAll(int rdt, void* data, size_t size, int timeoutMs);
    void Download(tagJob* job, std::string path, std::string name);
    void Upload(tagJob* job);
    void ReapEnded();  // m_lock held

    iotc::CIotcDevice& m_device;
    const std::string m_uploads;
    const uint64_t m_uploadLimit;
    std::mutex m_lock;  // guards the job list, the channel set and every job's rdt/ended
    std::list<std::unique_ptr<tagJob>> m_jobs;
    std::set<std::pair<int, uint8_t>> m_channels;
    bool m_aborting = false;
};

}  // namespace ktcam
