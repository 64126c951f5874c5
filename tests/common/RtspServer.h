// An RTSP camera for tests: a media file made with the ffmpeg program (H.264
// and AAC, 320x240 at 25 frames a second) served by GStreamer's RTSP server
// (tests/interop/rtsp_server.py, run by Debian's python3) on a loopback port,
// with digest authentication when a user is named. The server can be ended
// and started again on the same port, as a camera restarts.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "common/Program.h"

namespace testutil {

class CRtspServer {
public:
    // folder: where the media file and the server's log go.
    CRtspServer(std::string folder, std::string user = "", std::string password = "")
        : m_folder(std::move(folder)), m_user(std::move(user)), m_password(std::move(password)) {
        m_file = m_folder + "/camera.mp4";
        const std::string make =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=16000 -t 60 -c:v libx264 -preset ultrafast -tune zerolatency -g "
            "25 "
            "-pix_fmt yuv420p -c:a aac -b:a 32k '" +
            m_file + "'";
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
        if (!m_user.empty()) {
            args.insert(args.end(), {"--user", m_user, "--password", m_password});
        }
        m_server = std::make_unique<CProgram>(
            args, m_folder + "/rtsp-server-" + std::to_string(++m_starts) + ".log");
        return m_server->WaitOutput("ready ");
    }
    void Stop() {
        if (m_server) m_server->End(SIGKILL);
        m_server.reset();
    }
    std::string Log() const { return m_server ? m_server->Output() : std::string(); }

private:
    std::string m_folder, m_user, m_password, m_file;
    bool m_made = false;
    uint16_t m_port = 0;
    int m_starts = 0;
    std::unique_ptr<CProgram> m_server;
};

}  // namespace testutil
