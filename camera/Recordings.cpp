// Recordings folder; see Recordings.h.
#include "camera/Recordings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "camera/CamState.h"
#include "camera/MediaHub.h"
#include "camera/TestPattern.h"
#include "camera/VideoEncoder.h"

namespace ktcam {

namespace fs = std::filesystem;

bool CRecordings::ParseName(const std::string& name, tagRecording& r) {
    // The name must look like YYYYMMDD_HHMMSS.ext, so at least 17 characters: 15 for the stamp,
    // the dot, and one extension character.
    if (!CCamState::IsPlainName(name, ioctrl::SFileList::kNameSize - 1) || name.size() < 17) return false;
    for (size_t i = 0; i < 15; ++i)
        if (i == 8 ? name[i] != '_' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    // One extension of letters and digits, so temporary names ("x.h264.tmp") are never listed.
    if (name[15] != '.') return false;
    for (size_t i = 16; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    // std::stoi cannot throw here, because every character it reads was checked above to be a
    // digit.
    auto num = [&](size_t at, size_t n) { return std::stoi(name.substr(at, n)); };
    r.name = name;
    r.year = num(0, 4);
    r.month = num(4, 2);
    r.day = num(6, 2);
    r.hour = num(9, 2);
    r.minute = num(11, 2);
    r.second = num(13, 2);
    r.size = 0;
    // Only the field ranges are checked; the day may be 1-31 in any month.
    return r.month >= 1 && r.month <= 12 && r.day >= 1 && r.day <= 31 && r.hour < 24 && r.minute < 60 &&
           r.second < 60;
}

// Scans the folder without recursion and skips entries that are not regular files, are symlinks,
// or have names ParseName rejects. A directory error ends the scan quietly with whatever was
// gathered. The result is oldest first, with the name breaking ties between equal times, and Dates
// and TrimTo depend on that order.
std::vector<tagRecording> CRecordings::List() const {
    std::vector<tagRecording> out;
    std::error_code ec;
    for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        tagRecording r;
        // is_regular_file follows links, so the is_symlink test is what leaves out links to files.
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || !ParseName(it->path().filename().string(), r))
            continue;
        r.size = uint64_t(it->file_size(ec));
        out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const tagRecording& a, const tagRecording& b) {
        return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second, a.name) <
               std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second, b.name);
    });
    return out;
}

namespace {

// Packs a date into one integer whose order matches calendar order, since month and day are under
// 100.
int DayKey(int y, int m, int d) {
    return y * 10000 + m * 100 + d;
}
int DayKey(const ioctrl::STimeDay& t) {
    return DayKey(t.year, t.month, t.day);
}
// For example, 1:02:03 gives 3600 + 120 + 3 = 3723.
int SecondOfDay(int h, int m, int s) {
    return h * 3600 + m * 60 + s;
}

}  // namespace

// Gives one entry per day that has recordings between the start and end dates, inclusive; times of
// day are ignored. Because List is sorted, recordings of the same day are adjacent, so comparing
// against the last entry removes duplicates.
std::vector<ioctrl::SRecordDate> CRecordings::Dates(const ioctrl::SRecordQuery& q) const {
    std::vector<ioctrl::SRecordDate> out;
    for (const tagRecording& r : List()) {
        const int key = DayKey(r.year, r.month, r.day);
        if (key < DayKey(q.start) || key > DayKey(q.end)) continue;
        if (!out.empty() && DayKey(out.back().year, out.back().month, out.back().day) == key) continue;
        out.push_back({uint16_t(r.year), uint8_t(r.month), uint8_t(r.day)});
    }
    return out;
}

// Only the day of q.start is searched; q.end contributes just its time of day. Both bounds are
// inclusive, and names come back oldest first.
std::vector<std::string> CRecordings::Files(const ioctrl::SRecordQuery& q) const {
    std::vector<std::string> out;
    const int from = SecondOfDay(q.start.hour, q.start.minute, q.start.second);
    const int to = SecondOfDay(q.end.hour, q.end.minute, q.end.second);
    for (const tagRecording& r : List()) {
        if (DayKey(r.year, r.month, r.day) != DayKey(q.start)) continue;
        const int at = SecondOfDay(r.hour, r.minute, r.second);
        if (at >= from && at <= to) out.push_back(r.name);
    }
    return out;
}

// Returns an empty string when the name does not parse or is not a regular file. symlink_status
// does not follow links, so a symlink is refused.
std::string CRecordings::PathOf(const std::string& name) const {
    tagRecording r;
    if (!ParseName(name, r)) return std::string();
    const fs::path p = fs::path(m_dir) / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::string();
    return p.string();
}

// Removes only names that List would show, leaving other files alone; removal errors are ignored.
void CRecordings::Clear() const {
    std::error_code ec;
    for (const tagRecording& r : List()) fs::remove(fs::path(m_dir) / r.name, ec);
}

uint64_t CRecordings::TotalBytes() const {
    uint64_t total = 0;
    for (const tagRecording& r : List()) total += r.size;
    return total;
}

// The stamp is in UTC through gmtime_r, matching timegm in Spans. For example, at = 3723 gives the
// time part 010203.
std::string CRecordings::NameAt(time_t at, const std::string& ext) {
    std::tm tm{};
    gmtime_r(&at, &tm);
    char name[40];
    std::snprintf(name, sizeof(name), "%04d%02d%02d_%02d%02d%02d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ext.c_str());
    return name;
}

// Deletes recordings oldest first until the total is at most quotaBytes, never deleting `keep`,
// and returns how many were removed. A failed removal leaves the total unchanged, so the loop
// moves on to the next file. For example, sizes 40, 30, 50 with quota 60: 120 becomes 80, then 50,
// and 2 are removed.
int CRecordings::TrimTo(uint64_t quotaBytes, const std::string& keep) const {
    const std::vector<tagRecording> all = List();
    uint64_t total = 0;
    for (const tagRecording& r : all) total += r.size;
    int removed = 0;
    std::error_code ec;
    for (const tagRecording& r : all) {
        if (total <= quotaBytes) break;
        if (r.name == keep) continue;
        if (fs::remove(fs::path(m_dir) / r.name, ec)) {
            total -= r.size;
            ++removed;
        }
    }
    return removed;
}

// Counts pictures by scanning for 00 00 01 start codes, and returns 0 when the file cannot be
// opened.
uint32_t CRecordings::CountPictures(const std::string& path, bool h265) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uint32_t pictures = 0;
    std::vector<uint8_t> buf(1 << 16);
    // Start codes may straddle reads: the last 5 bytes are kept in front of the next.
    size_t keep = 0;
    while (true) {
        const size_t n = std::fread(buf.data() + keep, 1, buf.size() - keep, f);
        if (n == 0) break;
        const size_t end = keep + n;
        size_t i = 0;
        // Stopping at i + 5 < end keeps buf[i + 5] readable. For H.265 that is the byte after the
        // two-byte header, whose top bit is first_slice_segment_in_pic_flag; for H.264, a set top
        // bit in buf[i + 4] means first_mb_in_slice is coded as 0.
        for (; i + 5 < end; ++i) {
            if (buf[i] != 0 || buf[i + 1] != 0 || buf[i + 2] != 1) continue;
            const uint8_t head = buf[i + 3];
            if (h265) {
                const int type = (head >> 1) & 0x3F;
                // A slice segment (VCL, types 0-31) that begins a picture.
                if (type < 32 && (buf[i + 5] & 0x80)) ++pictures;
            } else {
                const int type = head & 0x1F;
                // A slice (1) or IDR slice (5) whose first macroblock is 0 begins a picture.
                if ((type == 1 || type == 5) && (buf[i + 4] & 0x80)) ++pictures;
            }
            // Together with ++i, the search resumes just past the three-byte start code.
            i += 2;
        }
        // The unscanned tail is carried to the front of the buffer and the next read appends after
        // it.
        keep = end - i;
        std::memmove(buf.data(), buf.data() + i, keep);
    }
    std::fclose(f);
    return pictures;
}

// `from` and `to` are seconds since the epoch. Each recording's start comes from its name and its
// length from its picture count; for example, 50 pictures at 25 fps gives 2000 ms. Recordings that
// start after `to` or end before `from` are left out.
std::vector<ioctrl::SRecordSpan> CRecordings::Spans(uint32_t from, uint32_t to, int fps) const {
    std::vector<ioctrl::SRecordSpan> spans;
    if (fps <= 0) fps = 25;
    for (const auto& r : List()) {
        std::tm t{};
        t.tm_year = r.year - 1900;
        t.tm_mon = r.month - 1;
        t.tm_mday = r.day;
        t.tm_hour = r.hour;
        t.tm_min = r.minute;
        t.tm_sec = r.second;
        const time_t start = timegm(&t);
        if (start < 0 || uint64_t(start) > to) continue;
        uint32_t pictures = 0;
        {
            // The cache is keyed by name and recounted only when the size changes, so a file that
            // is still growing is counted again.
            std::lock_guard<std::mutex> guard(m_countLock);
            auto& counted = m_counted[r.name];
            if (counted.size != r.size) {
                counted.size = r.size;
                counted.pictures = CountPictures(
                    PathOf(r.name), r.name.size() > 5 && r.name.substr(r.name.size() - 5) == ".h265");
            }
            pictures = counted.pictures;
        }
        const uint32_t durationMs = uint32_t(uint64_t(pictures) * 1000 / uint64_t(fps));
        // The sums are done in 64 bits so that seconds times 1000 cannot overflow.
        if (uint64_t(start) * 1000 + durationMs < uint64_t(from) * 1000) continue;
        spans.push_back({uint32_t(start), durationMs, r.name});
    }
    return spans;
}

// Runs only when no recordings exist, writing `count` 640x360 clips of 25 frames each. It returns
// how many were written; on the first failure it stops and returns that count so far.
int CRecordings::SeedIfEmpty(const std::string& codec, int count, std::string& error) const {
    if (!List().empty()) return 0;
    const int kWidth = 640, kHeight = 360, kFps = 25, kFrames = 25;
    const std::string ext = codec == "h265" ? ".h265" : ".h264";
    const time_t now = std::time(nullptr);
    int written = 0;
    for (int i = 0; i < count; ++i) {
        // Recent, distinct times: today and the days before, spread over the day.
        const time_t at = now - time_t(i) * (26 * 3600 + 17 * 60) - 3600;
        const std::string name = NameAt(at, ext);
        CVideoEncoder encoder;
        if (!encoder.Open(codec, kWidth, kHeight, kFps, kFrames, error)) return written;
        std::string bytes;
        std::vector<tagEncodedFrame> out;
        for (int n = 0; n < kFrames; ++n) {
            out.clear();
            // The timestamps in milliseconds are 40 ms apart, which is 1000 / 25 fps.
            CTestPattern::Render(encoder.Picture(), tagPtzView{}, uint64_t(n + 1),
                                 int64_t(at) * 1000 + n * 40);
            encoder.Encode(n == 0, out);
            for (const auto& f : out)
                bytes.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        }
        out.clear();
        // Collects the frames still held by the encoder after the last picture, so they also reach
        // the file.
        encoder.Flush(out);
        for (const auto& f : out) bytes.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        // A temporary name such as x.h264.tmp fails ParseName's extension rule, so List never
        // shows it.
        if (!CCamState::WriteFileAtomic((fs::path(m_dir) / name).string(), bytes)) {
            error = std::string("cannot write the recording ") + name;
            return written;
        }
        ++written;
    }
    return written;
}

}  // namespace ktcam
