// The recordings folder of a camera, as its memory card: files named by the
// start of the recording, "YYYYMMDD_HHMMSS.<ext>" (at most 33 bytes, the
// file-list entry's name field), in recordings/ directly. Files with other
// names are not recordings and are never listed or served.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iotc/ioctrl/IOCtrl.h"

namespace ktcam {

struct tagRecording {
    std::string name;
    int year, month, day, hour, minute, second;
    uint64_t size;
};

class CRecordings {
public:
    explicit CRecordings(std::string dir) : m_dir(std::move(dir)) {}
    const std::string& Dir() const { return m_dir; }

    // Recordings sorted by time (then name).
    std::vector<tagRecording> List() const;
    // Days holding recordings between the query's start and end day, oldest first.
    std::vector<ioctrl::SRecordDate> Dates(const ioctrl::SRecordQuery& q) const;
    // Names of the recordings of the query's start day whose start time of day
    // lies within [start time, end time].
    std::vector<std::string> Files(const ioctrl::SRecordQuery& q) const;
    // Recordings that overlap [from, to] (UTC seconds) as spans of time,
    // oldest first: a recording lasts as many frames as it holds at `fps`
    // (files are counted once per size: one that grows is counted again).
    std::vector<ioctrl::SRecordSpan> Spans(uint32_t from, uint32_t to, int fps) const;
    // Pictures in an Annex-B H.264 or H.265 file (its first slices).
    static uint32_t CountPictures(const std::string& path, bool h265);
    // Full path of a recording by its listed name; empty for anything else
    // (a path, "..", a name that is not a recording, a missing file).
    std::string PathOf(const std::string& name) const;
    // Removes every recording (a memory-card format). Other files stay.
    void Clear() const;
    uint64_t TotalBytes() const;
    // Deletes the oldest recordings, except `keep`, until the folder holds
    // at most quotaBytes of recordings. Returns the number deleted.
    int TrimTo(uint64_t quotaBytes, const std::string& keep) const;

    static bool ParseName(const std::string& name, tagRecording& out);
    // The name of a recording that starts at `at` (UTC), ext with its dot (".h264").
    static std::string NameAt(time_t at, const std::string& ext);
    // When the folder holds no recording: writes `count` short playable
    // Annex-B clips of the test picture (codec "h264" or "h265") at recent
    // times, each written to a temporary name and renamed. Returns the number written.
    int SeedIfEmpty(const std::string& codec, int count, std::string& error) const;

private:
    std::string m_dir;
    struct tagCounted {
        uint64_t size = 0;
        uint32_t pictures = 0;
    };
    mutable std::mutex m_countLock;
    mutable std::map<std::string, tagCounted> m_counted;  // by name
};

}  // namespace ktcam
