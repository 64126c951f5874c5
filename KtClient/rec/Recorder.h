// Local recording of a live stream: the blocks a channel receives (36-byte
// frame header + payload) are copied into a bounded queue and written by a
// thread of the recorder into a fragmented MP4, without re-encoding video.
//
// Why fragmented MP4: a plain MP4 keeps its whole index at the end of the
// file, so a process killed before the trailer leaves nothing playable. A
// fragmented file writes an empty index first and then, at every key frame,
// one fragment that carries its own index (moof) with its data (mdat); every
// fragment written before a crash or kill -9 stays playable. The recorder
// flushes each fragment to the file as soon as the muxer completes it.
//
// The stream thread only copies: Push never waits for the disk. When the
// queue is full (a disk that cannot keep up) or a write fails (a full disk),
// the recording stops with an error and later blocks are ignored; the live
// view is not affected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pubinc/BasePlaySDK.h"

class CRecorder {
public:
    enum State { kWaitingKey, kRecording, kFailed, kFinished };

    // path: the file to make (it must not exist yet). queueBytes: the most
    // payload waiting for the writer before the recording gives up.
    CRecorder(std::string path, const StreamHeader& header, size_t queueBytes = 16u << 20);
    // Finalises (Stop).
    ~CRecorder();
    CRecorder(const CRecorder&) = delete;
    CRecorder& operator=(const CRecorder&) = delete;

    // Starts the writer thread; the file is made at the first video key frame.
    bool Start();
    // Codecs of the stream as last reported. A new video codec ends the file
    // (a recording cannot change codec) and the recorder waits for a key
    // frame to begin a new one beside it (Path() then names the newest).
    void SetHeader(const StreamHeader& header);
    // One block as the channel receives it. Never blocks on the disk.
    void Push(const uint8_t* block, int length);
    // Writes what is queued, finalises the file and ends the writer thread.
    void Stop();

    State GetState() const { return m_state.load(); }
    std::string Error() const;
    std::string Path() const;
    // Every file written so far (a codec change starts another one).
    std::vector<std::string> Files() const;
    // Video frames written, and the frames in fragments already on disk.
    int64_t VideoFrames() const { return m_videoFrames.load(); }
    int64_t FlushedFrames() const { return m_flushedFrames.load(); }
    int64_t AudioPackets() const { return m_audioPackets.load(); }
    // Milliseconds of video in the file: from its first key frame to the end
    // of the last frame written.
    int64_t DurationMs() const { return m_durationMs.load(); }
    // Payload bytes waiting for the writer.
    size_t QueuedBytes() const;

    // Makes the test of a full disk possible: every write fails after this many bytes.
    void SetWriteLimitForTest(int64_t bytes) { m_writeLimit = bytes; }

private:
    struct Block {
        FrameHeader header;
        std::vector<uint8_t> payload;
    };
    class CMuxer;

    void Run();
    void Fail(const std::string& error);

    const std::string m_basePath;
    const size_t m_queueLimit;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Block> m_queue;
    size_t m_queuedBytes = 0;
    StreamHeader m_header;
    bool m_headerChanged = false;
    bool m_stopping = false;
    std::string m_error;
    std::string m_path;
    std::vector<std::string> m_files;
    std::thread m_thread;
    std::atomic<State> m_state{kWaitingKey};
    std::atomic<int64_t> m_videoFrames{0};
    std::atomic<int64_t> m_flushedFrames{0};
    std::atomic<int64_t> m_audioPackets{0};
    std::atomic<int64_t> m_durationMs{0};
    std::atomic<int64_t> m_writeLimit{-1};
};

// A file name part made from user text (a camera's name): no path
// separators, no control characters, no "." or ".." and no leading dot; at
// most 64 bytes without cutting a UTF-8 sequence; "camera" when nothing is left.
std::string SafeFileName(const std::string& text);
// <data>/<yyyy-mm-dd>/rec/<safe camera>_<yyyy-mm-dd_hh-mm-ss>.mp4, with "_2",
// "_3" ... before the extension when that name is taken. Makes the folders.
std::string RecordingPath(const std::string& dataDir, const std::string& camera, const struct tm& t);

// Writes a recording that CMediaReader opens (a camera's raw Annex-B file)
// into an MP4 at target, copying the video; false with the reason.
bool RemuxToMp4(const std::string& source, const std::string& target, std::string& error);
