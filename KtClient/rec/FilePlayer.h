// Plays a recording through a decode object of the engine in file mode. A
// reader thread takes blocks from CMediaReader and hands them to InputData;
// when the engine pushes back (its file-mode queue holds more than ten
// blocks, or a step is not pending) the block is offered again a little
// later. Pause, single steps, the six speeds, seeking to the nearest earlier
// key frame, sound and snapshots go to the decode object.
//
// The player keeps a copy of the kinds and times of the blocks the engine
// holds (the engine takes them in order, and tells how many it still holds),
// which gives the position shown and lets a step skip sound blocks so that
// every step shows one picture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/rec/MediaReader.h"
#include "Pubinc/BasePlaySDK.h"

class CFilePlayer {
public:
    // Speeds, slowest to fastest: "SO_3", "SL_2", "SL_1", "PLAY", "FA_1", "FA_2", "FA_3".
    static constexpr int kSpeeds = 7;
    static uint32_t SpeedCode(int speed);  // speed -3..3

    // factory: the engine's factory to use; null takes OvPlay's software "RBCD" one.
    explicit CFilePlayer(CDecodeVideoFactory* factory = nullptr);
    ~CFilePlayer();
    CFilePlayer(const CFilePlayer&) = delete;
    CFilePlayer& operator=(const CFilePlayer&) = delete;

    // Opens the file and starts playing it into the video-out object's window.
    bool Open(const std::string& path, CVideoOut* out, std::string& error);
    void Close();
    bool IsOpen() const { return m_decode != nullptr; }

    void Play();
    void Pause();
    bool Paused() const { return m_paused; }
    // Shows the next picture and stays paused; false when none came.
    bool Step();
    // -3 (an eighth of the speed) .. 0 (normal) .. 3 (eight times).
    void SetSpeed(int speed);
    int Speed() const { return m_speed; }
    // Goes to the last key frame at or before ms and plays on from there.
    bool Seek(int64_t ms);
    bool SetSound(bool on);
    bool Snapshot(const std::string& path);

    // Time of the last picture the engine took, ms from the file's start.
    int64_t PositionMs();
    int64_t DurationMs() const { return m_reader.DurationMs(); }
    // Every block read and taken by the engine.
    bool AtEnd();
    const StreamHeader& Header() const { return m_reader.Header(); }
    const CMediaReader& Reader() const { return m_reader; }
    CDecodeVideo* DecodeVideo() const { return m_decode; }
    // Video blocks the engine has taken since the open or the last seek.
    int64_t VideoTaken();
    // Headers of the video blocks handed to the engine since the open or the last seek.
    std::vector<FrameHeader> FedVideo();

private:
    struct Fed {
        uint32_t type;
        int64_t ms;
    };
    void Run();
    // Drops from the copy what the engine has taken; needs m_lock.
    void SyncTaken();
    void ApplyState();

    CDecodeVideoFactory* m_factory;
    CDecodeVideo* m_decode = nullptr;
    CMediaReader m_reader;
    std::thread m_thread;
    std::mutex m_lock;  // the reader, the copy of the queue, and every call on the decode object
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_seek = false;
    int64_t m_seekMs = 0;
    bool m_end = false;
    bool m_keyFed = false;
    bool m_paused = false;
    int m_speed = 0;
    std::deque<Fed> m_queued;
    int64_t m_position = 0;
    int64_t m_videoTaken = 0;
    int64_t m_taken = 0;  // blocks of any kind
    std::vector<FrameHeader> m_fedVideo;
};
