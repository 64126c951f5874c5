// An RTSP camera for the tests (the client reads it, ktcam bridges it): a 60 s media file
// (H.264 320x240 at 25 frames a second, a key frame a second, and AAC sound at
// 16 kHz; or H.265 and G.711 at 8 kHz, with the video's parameter sets only
// in the session description) made with the ffmpeg program, served by GStreamer's RTSP server
// (tests/interop/rtsp_server.py, run by Debian's python3) on a loopback port,
// with digest authentication when a user is named. The server can be killed
// and started again on the same port, as a camera restarts.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/Program.h"

namespace testutil {

// What the camera serves: video h264 or h265, audio aac, alaw or mulaw; the
// video's parameter sets in front of each key frame or only in the session description.
struct tagRtspMedia {
    std::string video = "h264";
    std::string audio = "aac";
    bool inBandParameters = true;
    int seconds = 60;
};

class CRtspServer {
public:
    // folder: where the media file and the server's logs go.
    CRtspServer(std::string folder, std::string user = "", std::string password = "", tagRtspMedia media = {})
        : m_folder(std::move(folder)),
          m_user(std::move(user)),
          m_password(std::move(password)),
          m_media(std::move(media)) {
        const bool aac = m_media.audio == "aac";
        m_file = m_folder + (aac ? "/camera.mp4" : "/camera.mov");
        const std::string video = m_media.video == "h265"
                                      ? "-c:v libx265 -x265-params log-level=error -tag:v hvc1"
                                      : "-c:v libx264";
        const std::string audio = aac                       ? "-c:a aac"
                                  : m_media.audio == "alaw" ? "-c:a pcm_alaw"
                                                            : "-c:a pcm_mulaw";
        const std::string make =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=" +
            std::string(aac ? "16000" : "8000") + " -t " + std::to_string(m_media.seconds) + " " + video +
            " -g 25 -pix_fmt yuv420p " + audio + " '" + m_file + "'";
        m_made = std::system(make.c_str()) == 0;
        m_port = FreeTcpPort();
    }
    bool Made() const { return m_made; }
    const std::string& File() const { return m_file; }
    uint16_t Port() const { return m_port; }
    // The address without credentials.
    std::string Address() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

    // Starts the server; true once it listens.
    bool Start() {
        std::vector<std::string> args = {"/usr/bin/python3",     RTSP_SERVER_SCRIPT, "--port",
                                         std::to_string(m_port), "--file",           m_file};
        if (!m_user.empty()) args.insert(args.end(), {"--user", m_user, "--password", m_password});
        args.insert(args.end(), {"--video", m_media.video, "--audio", m_media.audio, "--parameters",
                                 m_media.inBandParameters ? "inband" : "sdp"});
        m_server = std::make_unique<CProgram>(
            args, m_folder + "/rtsp-server-" + std::to_string(++m_starts) + ".log");
        return m_server->WaitOutput("ready ");
    }
    // Kills the server, as a camera that loses its power.
    void Kill() { m_server.reset(); }
    std::string Log() const { return m_server ? m_server->Output() : std::string(); }

private:
    std::string m_folder, m_user, m_password, m_file;
    tagRtspMedia m_media;
    bool m_made = false;
    uint16_t m_port = 0;
    int m_starts = 0;
    std::unique_ptr<CProgram> m_server;
};

}  // namespace testutil
