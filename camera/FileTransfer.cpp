// RDT file transfers; see FileTransfer.h.
#include "camera/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "camera/CamState.h"
#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/iotc_api.h"

namespace ktcam {

// Runs each file transfer as a job on its own thread, over an RDT channel from 1 to 31 reserved
// per client. NewJob reserves the channel under m_lock. Open creates the RDT link, and Finish
// destroys it, frees the channel and sets ended as its last step. ReapEnded joins ended jobs when
// the next job is made. AbortAll blocks new jobs, aborts every link and waits for all jobs to end.
// A download sends a file header, then the bytes in kPiece pieces, then waits for the client's
// echoed header. An upload checks the header it receives and stores the file through a temporary
// file and a rename.
CFileTransfers::CFileTransfers(iotc::CIotcDevice& device, std::string uploadsDir, uint64_t uploadLimit)
    : m_device(device), m_uploads(std::move(uploadsDir)), m_uploadLimit(uploadLimit) {}

CFileTransfers::~CFileTransfers() {
    AbortAll();
}

// Called with m_lock held. It returns null while AbortAll runs, or when the client already uses
// all 31 channels, and the Start methods then return 0.
CFileTransfers::tagJob* CFileTransfers::NewJob(int client) {
    ReapEnded();
    if (m_aborting) return nullptr;
    for (uint8_t ch = 1; ch < 32; ++ch)
        if (!m_channels.count({client, ch})) {
            m_channels.insert({client, ch});
            m_jobs.push_back(std::make_unique<tagJob>());
            tagJob* job = m_jobs.back().get();
            job->client = client;
            job->channel = ch;
            return job;
        }
    return nullptr;
}

// Called with m_lock held. The join is short because Finish sets ended as the thread's last step.
void CFileTransfers::ReapEnded() {
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if ((*it)->ended) {
            (*it)->thread.join();  // its last step was to set ended
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
}

size_t CFileTransfers::Running() {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (auto& j : m_jobs) n += j->ended ? 0 : 1;
    return n;
}

uint8_t CFileTransfers::StartDownload(int client, const std::string& path, const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    tagJob* job = NewJob(client);
    if (!job) return 0;
    // The job pointer stays valid because m_jobs owns it, and the job is erased only after it has
    // ended and been joined.
    job->thread = std::thread([this, job, path, name] { Download(job, path, name); });
    return job->channel;
}

uint8_t CFileTransfers::StartUpload(int client) {
    std::lock_guard<std::mutex> guard(m_lock);
    tagJob* job = NewJob(client);
    if (!job) return 0;
    job->thread = std::thread([this, job] { Upload(job); });
    return job->channel;
}

void CFileTransfers::AbortAll() {
    std::list<std::unique_ptr<tagJob>> jobs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_aborting = true;
        for (auto& j : m_jobs)
            if (j->rdt >= 0) m_device.RdtAbort(j->rdt);
    }
    // A job still inside RdtCreate sees the abort flag when it returns; the
    // open wait itself is bounded by kOpenTimeoutMs.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            bool all = true;
            for (auto& j : m_jobs) all = all && j->ended;
            if (all) {
                // The jobs are moved out so their threads are joined without m_lock held. Every
                // job has ended, so each has already passed through Finish.
                jobs.swap(m_jobs);
                m_channels.clear();
                break;
            }
            for (auto& j : m_jobs)
                if (j->rdt >= 0) m_device.RdtAbort(j->rdt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& j : jobs) j->thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    // New transfers are accepted again only after every old thread is joined.
    m_aborting = false;
}

// RdtCreate runs without m_lock, so a slow open does not block other jobs. A link that opens after
// AbortAll began is aborted and destroyed here, because AbortAll could not see it.
int CFileTransfers::Open(tagJob* job) {
    const int rdt = m_device.RdtCreate(job->client, job->channel, kOpenTimeoutMs);
    std::lock_guard<std::mutex> guard(m_lock);
    if (rdt >= 0 && m_aborting) {
        m_device.RdtAbort(rdt);
        m_device.RdtDestroy(rdt);
        return -1;
    }
    job->rdt = rdt;
    return rdt;
}

void CFileTransfers::Finish(tagJob* job) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (job->rdt >= 0) m_device.RdtDestroy(job->rdt);
    job->rdt = -1;
    m_channels.erase({job->client, job->channel});
    job->ended = true;
}

// The data is sent in pieces of at most RDT_MAX_WRITE. Partial writes advance the position, and
// any result of 0 or less other than a full window fails.
bool CFileTransfers::WriteAll(int rdt, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const size_t n = size - done < RDT_MAX_WRITE ? size - done : RDT_MAX_WRITE;
        const int rc = m_device.RdtWrite(rdt, p + done, n);
        if (rc == RDT_ER_SEND_WINDOW_FULL) {
            // The SDK has no blocking write: the receiver's window opens as it reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc <= 0) return false;
        done += size_t(rc);
    }
    return true;
}

// Each read may return fewer bytes than asked, so it loops. A timeout or an error (0 or less)
// fails the whole read.
bool CFileTransfers::ReadAll(int rdt, void* data, size_t size, int timeoutMs) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const int rc = m_device.RdtRead(rdt, p + done, size - done, timeoutMs);
        if (rc <= 0) return false;
        done += size_t(rc);
    }
    return true;
}

void CFileTransfers::Download(tagJob* job, std::string path, std::string name) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The size sent comes from
    // fstat, so a recording that is still growing is sent only up to that size.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const int rdt = fd >= 0 && ::fstat(fd, &st) == 0 ? Open(job) : -1;
    if (rdt >= 0) {
        ioctrl::tagFileHead head;
        head.fileName = name;
        head.fileSize = uint64_t(st.st_size);
        const std::vector<uint8_t> bytes = head.Encode();
        bool ok = WriteAll(rdt, bytes.data(), bytes.size());
        std::vector<uint8_t> piece(kPiece);
        uint64_t remaining = head.fileSize;
        while (ok && remaining > 0) {
            const size_t want = remaining < kPiece ? size_t(remaining) : kPiece;
            const ssize_t n = ::read(fd, piece.data(), want);
            // A short read stops the loop through ok; remaining still drops by want, but the loop
            // does not go on.
            ok = n == ssize_t(want) && WriteAll(rdt, piece.data(), want);
            remaining -= want;
        }
        // The client answers with the header, its completion flag set.
        std::vector<uint8_t> ack(ioctrl::tagFileHead::kSize);
        if (ok && m_device.RdtFlush(rdt) == 0 && ReadAll(rdt, ack.data(), ack.size(), kAckTimeoutMs)) {
            const ioctrl::tagFileHead back = ioctrl::tagFileHead::Decode(ack.data(), ack.size());
            std::fprintf(stderr, "ktcam: download of %s %s\n", name.c_str(),
                         back.complete == 1 ? "acknowledged" : "not acknowledged");
        } else {
            std::fprintf(stderr, "ktcam: download of %s cut short\n", name.c_str());
        }
    }
    if (fd >= 0) ::close(fd);
    Finish(job);
}

void CFileTransfers::Upload(tagJob* job) {
    const int rdt = Open(job);
    std::vector<uint8_t> bytes(ioctrl::tagFileHead::kSize);
    if (rdt >= 0 && ReadAll(rdt, bytes.data(), bytes.size(), kAckTimeoutMs)) {
        ioctrl::tagFileHead head = ioctrl::tagFileHead::Decode(bytes.data(), bytes.size());
        // The name must fit the header's name field with its terminator and stay inside the
        // uploads folder. A refused header aborts the link without any reply.
        if (!CCamState::IsPlainName(head.fileName, ioctrl::tagFileHead::kNameSize - 1) ||
            head.fileSize > m_uploadLimit) {
            std::fprintf(stderr, "ktcam: upload refused (name \"%s\", %llu bytes)\n", head.fileName.c_str(),
                         static_cast<unsigned long long>(head.fileSize));
            m_device.RdtAbort(rdt);
        } else {
            const std::string final = m_uploads + "/" + head.fileName;
            // The client and channel pair is reserved while the job runs, so no two running
            // uploads share a temporary file.
            const std::string temp = m_uploads + "/.upload-" + std::to_string(job->client) + "-" +
                                     std::to_string(job->channel) + ".part";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            bool ok = fd >= 0;
            std::vector<uint8_t> piece(kPiece);
            uint64_t remaining = head.fileSize;
            while (ok && remaining > 0) {
                const size_t want = remaining < kPiece ? size_t(remaining) : kPiece;
                ok = ReadAll(rdt, piece.data(), want, kAckTimeoutMs) &&
                     ::write(fd, piece.data(), want) == ssize_t(want);
                remaining -= ok ? want : 0;
            }
            ok = ok && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            // The rename replaces any file of that name at once. On any earlier failure the
            // partial file is removed.
            ok = ok && std::rename(temp.c_str(), final.c_str()) == 0;
            if (!ok) ::unlink(temp.c_str());
            head.complete = ok ? 1 : 0;
            const std::vector<uint8_t> ack = head.Encode();
            // The echoed header goes back only when the file was stored.
            if (ok && WriteAll(rdt, ack.data(), ack.size())) m_device.RdtFlush(rdt);
            std::fprintf(stderr, "ktcam: upload of %s %s\n", head.fileName.c_str(), ok ? "stored" : "failed");
        }
    }
    Finish(job);
}

}  // namespace ktcam
