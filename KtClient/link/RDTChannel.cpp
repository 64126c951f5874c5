// File transfer threads over RDT.
#include "KtClient/link/RDTChannel.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "KtClient/core/AppEnv.h"
#include "KtClient/link/tutk_net.h"
#include "iotc/iotc_api.h"

using KtClient::ClientTrace;

namespace {
// Files are read and written in pieces of this many bytes.
constexpr int kPiece = 5120;
void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

// The session ID is copied once. m_session is still dereferenced for the UID in every trace,
// including on the transfer thread, so the session has to outlive the channel.
RDTChannel::RDTChannel(CDevNode* session, int channel)
    : m_session(session), m_channel(channel), m_sid(session->sid()) {}

// Closing here stops and joins any running transfer thread before the members go away.
RDTChannel::~RDTChannel() {
    rdtClose();
}

// Without a session that has a valid session ID and a valid av index, no channel is made.
RDTChannel* RDTChannel::newRDTChannel(CDevNode* session, int channel) {
    if (!session || session->sid() < 0 || session->avIndex() < 0) return nullptr;
    return new RDTChannel(session, channel);
}

// Directories, control characters, DEL and colons are removed: "a/b\c:d.mp4" gives "cd.mp4". An
// empty result, "." and any name containing ".." give an empty string.
std::string RDTChannel::SafeBaseName(const std::string& name) {
    std::string base = name;
    const auto slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string clean;
    for (char c : base) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != ':') clean += c;
    }
    if (clean.empty() || clean == "." || clean == ".." || clean.find("..") != std::string::npos)
        return std::string();
    return clean;
}

// These codes end a download loop. A timeout is not among them, so the loop retries it.
bool RDTChannel::IsFatal(int r) {
    return r == RDT_ER_REMOTE_CLOSED || r == RDT_ER_DESTROYED || r == RDT_ER_LOCAL_ABORT ||
           r == RDT_ER_REMOTE_ABORT || r == RDT_ER_SESSION_GONE || r == -22 || r == -23;
}

// The flags are reset so a closed channel can be opened again. The session channel is turned on
// before RDT_Create and turned off again if creation fails.
bool RDTChannel::rdtOpen() {
    m_finished = false;
    m_done = false;
    m_progress = 0;
    const auto channel = static_cast<unsigned char>(m_channel);
    IOTC_Session_Channel_ON(m_sid, channel);
    const int id = RDT_Create(m_sid, 10000, channel);
    if (id < 0) {
        IOTC_Session_Channel_OFF(m_sid, channel);
        ClientTrace().OutErrCode(__FILE__, __LINE__, id, "RDT_Create(), devID=%s, try=%d",
                                 m_session->uid().c_str(), 1);
        return false;
    }
    m_rdtId = id;
    return true;
}

void RDTChannel::rdtClose() {
    // The lock makes closes from the owner and from the destructor run one at a time. The exchange
    // lets only the first close abort and destroy the ID; later ones see -1.
    std::lock_guard<std::mutex> guard(m_closeLock);
    // A completed transfer has written and flushed its last bytes (the acknowledgement):
    // the channel is released without an abort, which would drop what the camera has
    // not read yet. Anything else is aborted, which wakes the thread out of its RDT call.
    const bool completed = m_done;
    m_finished = true;
    const int id = m_rdtId.exchange(-1);
    if (id >= 0 && !completed) RDT_Abort(id);
    // The thread is joined after the abort has woken it and before the ID is destroyed, so it
    // never uses a destroyed ID. Joining is skipped on the transfer thread itself, which cannot
    // join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    if (id >= 0) {
        RDT_Destroy(id);
        IOTC_Session_Channel_OFF(m_sid, static_cast<unsigned char>(m_channel));
    }
    m_progress = 0;
}

// For an upload, m_first is the local path and m_second the name sent to the camera; downloads
// swap the two. If the thread cannot start, the channel just opened is released.
bool RDTChannel::startUpload(const std::string& localPath, const std::string& fileName) {
    m_first = localPath;
    m_second = fileName;
    if (!rdtOpen()) return false;
    if (!KtClient::StartThread(
            m_thread, +[](RDTChannel* c) { c->upload_thread(); }, this)) {
        rdtClose();
        return false;
    }
    return true;
}

bool RDTChannel::startDownload(const std::string& fileName, const std::string& localPath) {
    m_first = fileName;
    m_second = localPath;
    if (!rdtOpen()) return false;
    if (!KtClient::StartThread(
            m_thread, +[](RDTChannel* c) { c->download_thread(); }, this)) {
        rdtClose();
        return false;
    }
    return true;
}

int RDTChannel::rdtWrite(const void* data, int length) {
    // Invalid input returns -1 and a failed write returns -2. Data is sent in slices of at most
    // RDT_MAX_WRITE bytes.
    if (length == 0 || !data || length > 65535) return -1;
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length && !m_finished) {
        // The ID is read again for each slice, so after a close the write uses -1 and fails
        // instead of touching a destroyed channel.
        const int id = m_rdtId;
        const int piece = std::min(length - sent, int(RDT_MAX_WRITE));
        const int rc = RDT_Write(id, p + sent, piece);
        if (rc == RDT_ER_SEND_WINDOW_FULL) {
            // The peer's window is full: sleep until it has room (or the channel
            // ends, which the next write reports), looking at m_finished each second.
            const int wait = RDT_Wait_Writable(id, piece, 1000);
            if (wait == 0 || wait == RDT_ER_TIMEOUT) continue;
            ClientTrace().OutErrCode(__FILE__, __LINE__, wait, "RDT_Wait_Writable()error, devID=%s, rdtch=%d",
                                     m_session->uid().c_str(), id);
            return -2;
        }
        if (rc < 0) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, rc, "RDT_Write()error, devID=%s, rdtch=%d",
                                     m_session->uid().c_str(), id);
            return -2;
        }
        sent += rc;
    }
    // The flush pushes the last slice out before returning. The upload's acknowledgement wait and
    // the download's done flag both depend on this.
    RDT_Flush(m_rdtId);
    return length;
}

int RDTChannel::rdtRead(void* buffer, int length) {
    char* p = static_cast<char*>(buffer);
    int got = 0;
    // The loop reads until length bytes have arrived. If m_finished is set first, the partial
    // count is returned.
    while (got < length && !m_finished) {
        const int id = m_rdtId;
        const int rc = RDT_Read(id, p + got, length - got, 10000);
        if (rc > 0) {
            got += rc;
            continue;
        }
        // After no data or a timeout, the session is checked. A session that is gone returns -23,
        // one of the codes IsFatal stops on. A read of 0 is retried after 10 ms, and a timeout is
        // returned to the caller.
        if (rc == 0 || rc == RDT_ER_TIMEOUT) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, rc,
                                     "RDT_Read()error, devID=%s, rdtch=%d, 超时没数据",
                                     m_session->uid().c_str(), id);
            if (IOTC_Session_Check(m_sid, nullptr) < 0) return -23;
            if (rc == 0) {
                SleepMs(10);
                continue;
            }
            return RDT_ER_TIMEOUT;
        }
        // Any other negative code is passed through unchanged.
        return rc;
    }
    return got;
}

void RDTChannel::upload_thread() {
    FILE* file = std::fopen(m_first.c_str(), "rb");
    ClientTrace().OutInfo(__FILE__, __LINE__, "upload_thread() begin, devID=%s, filename=%s",
                          m_session->uid().c_str(), m_first.c_str());
    int64_t remaining = 0;
    if (file) {
        std::fseek(file, 0, SEEK_END);
        // The size comes from seeking to the end, and the file is then rewound for reading.
        const int64_t size = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
        ioctrl::tagFileHead head{m_second, uint64_t(size),
                                 0};  // the name is cut to 127 bytes on a character boundary
        const auto bytes = head.Encode();
        // The head goes first, so the camera has the name and size before any data arrives.
        if (rdtWrite(bytes.data(), int(bytes.size())) >= 0) {
            remaining = size;
            std::vector<char> piece(kPiece);
            while (remaining > 0) {
                const size_t want = size_t(std::min<int64_t>(remaining, kPiece));
                const size_t got = std::fread(piece.data(), 1, want, file);
                // A failed read ends the loop early, and the bytes still remaining are logged
                // below.
                if (got == 0) break;
                remaining -= int64_t(got);
                if (rdtWrite(piece.data(), int(got)) != int(got)) break;
                // Progress is the share of bytes sent: a 12000-byte file stands at 42 after its
                // first 5120-byte piece.
                m_progress = int((size - remaining) * 100 / size);
            }
            // After the last byte, the camera answers with a head whose complete flag is 1. Only
            // that answer sets done.
            if (remaining == 0) {
                std::vector<uint8_t> ack(ioctrl::tagFileHead::kSize);
                if (rdtRead(ack.data(), int(ack.size())) == int(ack.size()) &&
                    ioctrl::tagFileHead::Decode(ack.data(), ack.size()).complete == 1) {
                    m_progress = 100;
                    m_done = true;
                }
            } else {
                ClientTrace().OutErr(__FILE__, __LINE__, "%s() send file [%s] error, remain:%lld",
                                     "RDTChannel::upload_thread", head.fileName.c_str(),
                                     (long long)remaining);
            }
        }
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "upload_thread() exit, devID=%s, done=%d, progress=%d",
                          m_session->uid().c_str(), int(m_done), int(m_progress));
    // m_finished is set on every path, so an owner watching it sees the end even when the file did
    // not open.
    m_finished = true;
    if (file) std::fclose(file);
}

void RDTChannel::download_thread() {
    ClientTrace().OutInfo(__FILE__, __LINE__, "download_thread() begin, devID=%s, filename=%s",
                          m_session->uid().c_str(), m_second.c_str());
    std::vector<uint8_t> headBytes(ioctrl::tagFileHead::kSize);
    // Nothing is opened unless exactly one head's worth of bytes arrives.
    const int rc = rdtRead(headBytes.data(), int(headBytes.size()));
    if (rc == int(headBytes.size())) {
        ioctrl::tagFileHead head = ioctrl::tagFileHead::Decode(headBytes.data(), headBytes.size());
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(m_second).parent_path(), ec);
        FILE* file = nullptr;
        // The size is the camera's word: refused before anything is written when it
        // cannot be stored (a size that does not fit a signed size is no file at all).
        struct statvfs disk {};
        const bool known = ::statvfs(std::filesystem::path(m_second).parent_path().c_str(), &disk) == 0;
        // The free room is available blocks times fragment size. When statvfs fails, only the
        // signed-size limit applies.
        const uint64_t room = known ? uint64_t(disk.f_bavail) * disk.f_frsize : 0;
        if (head.fileSize > uint64_t(std::numeric_limits<int64_t>::max()) ||
            (known && head.fileSize > room)) {
            ClientTrace().OutErr(__FILE__, __LINE__, "%s() file [%s] size %llu refused, %llu bytes free",
                                 "RDTChannel::download_thread", head.fileName.c_str(),
                                 (unsigned long long)head.fileSize, (unsigned long long)room);
        } else {
            file = std::fopen(m_second.c_str(), "wb");
        }
        if (file) {
            struct stat info {};
            // Only a regular file is removed on failure, so a path naming a device or other
            // special file is never deleted.
            const bool regular = ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
            const int64_t size = int64_t(head.fileSize);
            int64_t remaining = size;
            bool written = true;
            std::vector<char> piece(kPiece);
            // A zero-size file skips the loop, so the progress division by size is never reached.
            // A timeout is neither data nor fatal, so the loop asks again until m_finished is set.
            while (remaining > 0 && !m_finished) {
                const int want = int(std::min<int64_t>(remaining, kPiece));
                const int got = rdtRead(piece.data(), want);
                if (got > 0) {
                    if (std::fwrite(piece.data(), 1, size_t(got), file) != size_t(got)) {
                        written = false;
                        break;
                    }
                    remaining -= got;
                    // Progress is the share received, as in the upload: 5120 of 10240 bytes gives
                    // 50.
                    m_progress = int((size - remaining) * 100 / size);
                } else if (IsFatal(got)) {
                    break;
                }
            }
            // Buffered bytes reach the disk at the close: a full disk shows there too.
            if (std::fclose(file) != 0) written = false;
            if (!written) {
                ClientTrace().OutErr(__FILE__, __LINE__, "%s() write file [%s] error, errno=%d",
                                     "RDTChannel::download_thread", m_second.c_str(), errno);
                // A truncated recording is no recording: it goes, so nothing looks complete.
                if (regular) std::remove(m_second.c_str());
            } else if (remaining > 0) {
                ClientTrace().OutErr(__FILE__, __LINE__, "%s() recive file [%s] error, remain:%lld",
                                     "RDTChannel::download_thread", head.fileName.c_str(),
                                     (long long)remaining);
                if (regular) std::remove(m_second.c_str());  // cut short: not left to look complete
            } else {
                // The acknowledgement is the received head sent back with its complete flag set to
                // 1.
                head.complete = 1;
                const auto ack = head.Encode();
                // Done means the camera was told: the acknowledgement is written and flushed
                // before done is set, so the owner may release the channel as soon as it reads it.
                if (rdtWrite(ack.data(), int(ack.size())) == int(ack.size()) && !m_finished) {
                    m_progress = 100;
                    m_done = true;
                }
            }
        }
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "download_thread() exit, devID=%s, done=%d, progress=%d",
                          m_session->uid().c_str(), int(m_done), int(m_progress));
    m_finished = true;
}
