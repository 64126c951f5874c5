// iotc-probe: connects to a camera by UID, logs in, watches its live stream
// for a while and reports what arrived in one line:
//   mode=LAN|P2P|RELAY login=<avClientStart2 result> fps=<float> kbps=<int> lost=<frames> first_key_ms=<int>
// Exit status 0 only when the login succeeded and frames arrived. mode is the
// session's path after the live stream (a session starts on the first path
// that works and may move to a better one).
//
// iotc-probe UID USER PASS [--seconds N] [--stream 0|1] [--server HOST:PORT]...
//            [--lan-broadcast ADDR] [--lan-port PORT] [--local-addr ADDR]... [--relay]
//            [--ioctrl REQ,RESP,FILE] [--download NAME,FILE] [--timing] [--gaps] [--tickets FILE]
//            [--pin HEX] [--lan-first-use]
// --ioctrl sends control message REQ (empty data) after the login and writes
// the data of the first RESP reply to FILE (both types in hex); with it the
// exit status also needs that reply. --download fetches the camera's
// recording NAME over RDT after the live stream and keeps it in FILE; with it
// the exit status also needs the whole file (the reported "download=" gives its
// size in bytes, -1 when it failed). --timing adds a line
// "timing: connect_ms=<n> login_ms=<n>" (the connect by UID, then the login).
// --gaps follows the live stream for a look at a path that fails under it,
// in lines with wall-clock times in ms since the epoch (to set against the
// times a test changed the path): "path: at_ms=<t> mode=<MODE>" when the
// session's path changes, "gap: from_ms=<t> to_ms=<t>" for every stretch of
// more than 500 ms without a picture, and at the end "session: kept" or
// "session: lost" (the one session and login of the run ended early).
// --tickets keeps the cameras' resumption tickets in FILE, as the client does
// in its data folder: a camera that gave one admits the probe ahead of strangers.
// --pin gives the fingerprint (64 hex digits) of the camera's key, as a share
// link does: only that key is reached. Without a pin, a camera found by the
// LAN lookup alone is reached only with --lan-first-use (the probe trusts the
// LAN); a rendezvous server that knows the UID vouches for its key otherwise.
// Without --lan-broadcast the lookup goes to 255.255.255.255 on IOTC_DEFAULT_LAN_PORT.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/iotc_api.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
    std::fprintf(
        stderr,
        "usage: iotc-probe UID USER PASS [--seconds N] [--stream 0|1] [--server HOST:PORT]...\n"
        "                  [--lan-broadcast ADDR] [--lan-port PORT] [--local-addr ADDR]... [--relay]\n"
        "                  [--ioctrl REQ,RESP,FILE] [--download NAME,FILE]\n"
        "                  [--timing] [--gaps] [--tickets FILE] [--pin HEX] [--lan-first-use]\n");
    return 2;
}

void Report(const char* mode, int login, double fps, long kbps, long lost, long firstKeyMs) {
    std::printf("mode=%s login=%d fps=%.2f kbps=%ld lost=%ld first_key_ms=%ld\n", mode, login, fps, kbps,
                lost, firstKeyMs);
    std::fflush(stdout);
}

// Live start/stop request: u32 stream channel 0, u8 stream index, u8 stream flag.
void StreamRequest(char (&request)[8], int stream) {
    std::memset(request, 0, sizeof(request));
    request[4] = char(stream);
}

// Asks one control message and keeps its reply's data in a file; true when it came.
bool AskIoCtrl(int av, unsigned request, unsigned reply, const std::string& path) {
    if (avSendIOCtrl(av, request, nullptr, 0) != 0) return false;
    std::vector<char> data(16384);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        unsigned type = 0;
        const int n = avRecvIOCtrl(av, &type, data.data(), int(data.size()), 500);
        if (n == AV_ER_SESSION_CLOSED || n == AV_ER_ALIVE_TIMEOUT || n == AV_ER_INVALID_INDEX) return false;
        if (n < 0 || type != reply) continue;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(data.data(), 1, size_t(n), f) == size_t(n);
        return std::fclose(f) == 0 && ok;
    }
    return false;
}

// Downloads recording name into path the way the client does: the request,
// the channel in the reply, then header, file and the header back with the
// completion flag. The file's size, or -1.
long long Download(int sid, int av, const std::string& name, const std::string& path) {
    const auto request = ioctrl::SDownloadRequest{name}.Encode();
    if (avSendIOCtrl(av, ioctrl::IOCTRL_DOWNLOAD_REQ, reinterpret_cast<const char*>(request.data()),
                     int(request.size())) != 0)
        return -1;
    std::vector<char> data(16384);
    uint32_t channel = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && channel == 0) {
        unsigned type = 0;
        const int n = avRecvIOCtrl(av, &type, data.data(), int(data.size()), 500);
        if (n == AV_ER_SESSION_CLOSED || n == AV_ER_ALIVE_TIMEOUT || n == AV_ER_INVALID_INDEX) return -1;
        if (n < 0 || type != ioctrl::IOCTRL_DOWNLOAD_RESP) continue;
        const auto reply = ioctrl::STransferReply::Decode(data.data(), size_t(n));
        if (reply.result != 0 || reply.channel == 0 || reply.channel > 31) return -1;
        channel = reply.channel;
    }
    if (channel == 0 || IOTC_Session_Channel_ON(sid, (unsigned char)channel) != 0) return -1;
    const int rdt = RDT_Create(sid, 10000, (unsigned char)channel);
    if (rdt < 0) return -1;
    auto readAll = [&](char* into, size_t size) {
        for (size_t got = 0; got < size;) {
            const int n = RDT_Read(rdt, into + got, int(std::min<size_t>(size - got, 65536)), 10000);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    };
    long long result = -1;
    std::vector<char> head(ioctrl::tagFileHead::kSize);
    if (readAll(head.data(), head.size())) {
        ioctrl::tagFileHead h = ioctrl::tagFileHead::Decode(head.data(), head.size());
        FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<char> piece(65536);
        uint64_t left = h.fileSize;
        bool ok = f != nullptr;
        while (ok && left > 0) {
            const size_t want = size_t(std::min<uint64_t>(left, piece.size()));
            ok = readAll(piece.data(), want) && std::fwrite(piece.data(), 1, want, f) == want;
            left -= ok ? want : 0;
        }
        if (f) ok = std::fclose(f) == 0 && ok;
        if (ok) {
            h.complete = 1;
            const auto back = h.Encode();
            for (size_t off = 0; off < back.size();) {
                const int n = RDT_Write(rdt, reinterpret_cast<const char*>(back.data()) + off,
                                        int(std::min<size_t>(back.size() - off, 1280)));
                if (n == RDT_ER_SEND_WINDOW_FULL) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (n <= 0) break;
                off += size_t(n);
            }
            RDT_Flush(rdt);
            result = (long long)h.fileSize;
        }
    }
    RDT_Destroy(rdt);
    return result;
}

// A key fingerprint in hex (IOTC_FINGERPRINT_SIZE bytes); false for anything else.
bool ParsePin(const std::string& hex, std::vector<unsigned char>& pin) {
    if (hex.size() != 2 * IOTC_FINGERPRINT_SIZE) return false;
    pin.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        pin.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string uid = argv[1], user = argv[2], pass = argv[3];
    double seconds = 5;
    int stream = 0;
    std::vector<std::string> servers, locals;
    std::string lanBroadcast = "255.255.255.255";
    unsigned lanPort = IOTC_DEFAULT_LAN_PORT;
    bool relay = false, timing = false, gaps = false, lanFirstUse = false;
    std::vector<unsigned char> pin;
    unsigned askType = 0, replyType = 0;
    std::string replyFile, downloadName, downloadFile, ticketFile;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--relay") {
            relay = true;
            continue;
        }
        if (arg == "--timing") {
            timing = true;
            continue;
        }
        if (arg == "--gaps") {
            gaps = true;
            continue;
        }
        if (arg == "--lan-first-use") {
            lanFirstUse = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--seconds")
            seconds = std::atof(value.c_str());
        else if (arg == "--stream")
            stream = std::atoi(value.c_str());
        else if (arg == "--server")
            servers.push_back(value);
        else if (arg == "--lan-broadcast")
            lanBroadcast = value;
        else if (arg == "--lan-port")
            lanPort = unsigned(std::atoi(value.c_str()));
        else if (arg == "--local-addr")
            locals.push_back(value);
        else if (arg == "--tickets")
            ticketFile = value;
        else if (arg == "--pin") {
            if (!ParsePin(value, pin)) return Usage();
        } else if (arg == "--ioctrl") {
            const size_t a = value.find(','), b = value.find(',', a == std::string::npos ? a : a + 1);
            if (a == std::string::npos || b == std::string::npos || b + 1 >= value.size()) return Usage();
            askType = unsigned(std::strtoul(value.substr(0, a).c_str(), nullptr, 16));
            replyType = unsigned(std::strtoul(value.substr(a + 1, b - a - 1).c_str(), nullptr, 16));
            replyFile = value.substr(b + 1);
        } else if (arg == "--download") {
            const size_t a = value.find(',');
            if (a == std::string::npos || a == 0 || a + 1 >= value.size()) return Usage();
            downloadName = value.substr(0, a);
            downloadFile = value.substr(a + 1);
        } else
            return Usage();
    }
    if (seconds <= 0 || (stream != 0 && stream != 1) || lanPort > 65535) return Usage();

    std::vector<const char*> serverPtrs, localPtrs;
    for (auto& s : servers) serverPtrs.push_back(s.c_str());
    for (auto& s : locals) localPtrs.push_back(s.c_str());
    if (IOTC_Setup_Servers(serverPtrs.data(), int(serverPtrs.size())) != 0 ||
        IOTC_Setup_Local_Addresses(localPtrs.data(), int(localPtrs.size())) != 0 ||
        IOTC_Setup_LAN_Lookup(lanBroadcast.c_str(), (unsigned short)lanPort) != 0 ||
        IOTC_Setup_Ticket_File(ticketFile.c_str()) != 0) {
        std::fprintf(stderr, "iotc-probe: bad address setting\n");
        return 2;
    }
    IOTC_Setup_Force_Relay(relay ? 1 : 0);
    IOTC_Setup_LAN_First_Use(lanFirstUse ? 1 : 0);
    IOTC_Setup_Session_Alive_Timeout(10);
    if (IOTC_Initialize2(0) < 0) return 1;
    avInitialize(16);
    RDT_Set_Max_Channel_Number(4);
    RDT_Initialize();

    const auto connectStart = Clock::now();
    const int sid = IOTC_Get_SessionID();
    if (sid >= 0 && !pin.empty()) IOTC_Session_Expect_Fingerprint(sid, pin.data(), int(pin.size()));
    const int connected = sid < 0 ? sid : IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
    if (connected < 0) {
        Report("NONE", connected, 0, 0, 0, -1);
        RDT_DeInitialize();
        avDeInitialize();
        IOTC_DeInitialize();
        return 1;
    }
    auto modeNow = [sid] {
        tagIOTCSessionInfo info{};
        info.Size = sizeof(info);
        if (IOTC_Session_Check_Ex(sid, &info) != 0) return "NONE";
        return info.Mode == 0 ? "P2P" : info.Mode == 1 ? "RELAY" : "LAN";
    };
    const char* mode = modeNow();

    unsigned serviceType = 0;
    int resend = 0;
    const auto loginStart = Clock::now();
    const int av = avClientStart2(sid, user.c_str(), pass.c_str(), 10, &serviceType, 0, &resend);
    const auto loginEnd = Clock::now();
    long frames = 0, lost = 0, firstKeyMs = -1;
    uint64_t bytes = 0;
    double elapsed = 0;
    bool asked = replyFile.empty();
    long long downloaded = -1;
    if (av >= 0 && !asked) asked = AskIoCtrl(av, askType, replyType, replyFile);
    if (av >= 0) {
        char request[8];
        StreamRequest(request, stream);
        avSendIOCtrl(av, 0x1FF, request, sizeof(request));
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        std::vector<char> frame(2097152), audio(20480);
        char frameInfo[16];
        bool haveIndex = false;
        unsigned lastIndex = 0;
        auto wallMs = [] {
            return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        long long lastPictureMs = -1;
        std::string pathSeen = mode;
        auto pathLookedAt = Clock::now();
        bool lostSession = false;
        if (gaps) {
            std::printf("path: at_ms=%lld mode=%s\n", wallMs(), mode);
            std::fflush(stdout);
        }
        while (Clock::now() < end) {
            if (gaps && Clock::now() - pathLookedAt >= std::chrono::milliseconds(100)) {
                pathLookedAt = Clock::now();
                const char* now = modeNow();
                if (std::strcmp(now, "NONE") != 0 && pathSeen != now) {
                    pathSeen = now;
                    std::printf("path: at_ms=%lld mode=%s\n", wallMs(), now);
                    std::fflush(stdout);
                }
            }
            int actual = 0, expected = 0, infoSize = 0;
            unsigned index = 0;
            const int n = avRecvFrameData2(av, frame.data(), int(frame.size()), &actual, &expected, frameInfo,
                                           sizeof(frameInfo), &infoSize, &index);
            if (n >= 0) {
                if (gaps) {
                    const long long at = wallMs();
                    if (lastPictureMs >= 0 && at - lastPictureMs > 500) {
                        std::printf("gap: from_ms=%lld to_ms=%lld\n", lastPictureMs, at);
                        std::fflush(stdout);
                    }
                    lastPictureMs = at;
                }
                ++frames;
                bytes += uint64_t(n);
                if (haveIndex && index > lastIndex + 1) lost += long(index - lastIndex - 1);
                haveIndex = true;
                lastIndex = index;
                if (firstKeyMs < 0 && (frameInfo[2] & 1))
                    firstKeyMs = long(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
                continue;
            }
            if (n == AV_ER_INCOMPLETE_FRAME) {
                ++lost;
                continue;
            }
            if (n == AV_ER_SESSION_CLOSED || n == AV_ER_ALIVE_TIMEOUT || n == AV_ER_INVALID_INDEX) {
                lostSession = true;
                break;
            }
            unsigned audioIndex = 0;
            while (avRecvAudioData(av, audio.data(), int(audio.size()), frameInfo, sizeof(frameInfo),
                                   &audioIndex) >= 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (gaps) {
            const long long at = wallMs();
            if (lastPictureMs >= 0 && at - lastPictureMs > 500)
                std::printf("gap: from_ms=%lld to_ms=%lld\n", lastPictureMs, at);
            std::printf("session: %s\n", lostSession ? "lost" : "kept");
            std::fflush(stdout);
        }
        if (const char* now = modeNow(); std::strcmp(now, "NONE") != 0) mode = now;
        avSendIOCtrl(av, 0x2FF, request, sizeof(request));
        avClientCleanBuf(av);
        if (!downloadName.empty()) downloaded = Download(sid, av, downloadName, downloadFile);
        avClientStop(av);
    }
    IOTC_Session_Close(sid);
    RDT_DeInitialize();
    avDeInitialize();
    IOTC_DeInitialize();
    const double fps = elapsed > 0 ? double(frames) / elapsed : 0;
    const long kbps = elapsed > 0 ? long(double(bytes) * 8 / 1000 / elapsed) : 0;
    Report(mode, av >= 0 ? 0 : av, fps, kbps, lost, firstKeyMs);
    if (!asked) std::fprintf(stderr, "iotc-probe: no reply 0x%x to 0x%x\n", replyType, askType);
    const bool fetched = downloadName.empty() || downloaded >= 0;
    if (!downloadName.empty()) std::printf("download=%lld\n", downloaded);
    if (timing) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        std::printf("timing: connect_ms=%lld login_ms=%lld\n",
                    (long long)duration_cast<milliseconds>(loginStart - connectStart).count(),
                    (long long)duration_cast<milliseconds>(loginEnd - loginStart).count());
    }
    return av >= 0 && frames > 0 && asked && fetched ? 0 : 1;
}
