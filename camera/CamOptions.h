// The command line of ktcam: what a camera process runs as (identity, media,
// state folder, network settings). Parsing is separate from the program so
// its rules (and its error texts) are tested without starting a camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktcam {

struct tagCamOptions {
    std::string uid;
    std::string user = "admin";
    std::string password;
    std::string source = "testsrc";       // testsrc, a media file, /dev/videoN or rtsp://
    std::string stateDir;                 // empty: a folder per UID under the user's data directory
    int count = 1;                        // cameras in this process
    uint16_t searchPort = 39048;          // LAN search reply port; 0 = no search replies
    std::vector<std::string> servers;     // rendezvous servers HOST:PORT
    bool oneRegistration = false;         // servers are nodes of one cluster: one registration at a time
    std::string lanBroadcast;             // accepted for symmetry with the clients; a camera only answers
    uint16_t lanPort = 32761;             // LAN lookup port the SDK answers on; 0 = none
    std::vector<std::string> localAddrs;  // addresses sessions are accepted on; empty = all
    std::string videoCodec = "h264";      // h264 or h265
    std::string audioCodec = "alaw";      // alaw, ulaw, aac or none
    int fps = 25;
    double gopSeconds = 2.0;  // key frame interval
    int mainWidth = 1280, mainHeight = 720;
    int subWidth = 640, subHeight = 360;
    uint64_t uploadLimit = 64ull << 20;  // largest upload accepted, bytes
    double rebootSeconds = 3.0;          // time a reboot keeps the camera away
    double formatSeconds = 4.0;          // time a memory-card format takes
    int maxClients = 4;
    uint32_t ticketLifetimeSec = 30 * 86400;  // how long a resumption ticket admits its owner first
    uint64_t cardQuotaMB = 2048;              // recordings beyond it lose their oldest files
    std::string talkCodec = "alaw";           // what clients talk to the speaker in: alaw, ulaw or aac
    std::string speakerOut;  // the speaker writes this WAV file instead of playing; empty: sound card

    // A bridged RTSP camera (--source rtsp://...): the sub stream's own address (empty: the main
    // stream's packets) and the camera's login from a file or the environment, never printed.
    std::string sourceSub;
    std::string sourceUser, sourcePassword;

    // The cameras' streams over RTSP for other recorders and players (0: not served), on the first
    // --local-addr (every address without one).
    uint16_t rtspPort = 0;
    // The ONVIF service for recorders, and answers to WS-Discovery probes (0: neither).
    uint16_t onvifPort = 0;
};

// The speaker file of camera `index` (with UID uid) of a process started with
// --speaker-out path: path itself for the first camera, "<stem>-<uid><ext>" for the others.
std::string SpeakerPath(const std::string& path, int index, const std::string& uid);

// Parses argv[1..]; false with a one-line reason in error. "--help" gives
// false with an empty error.
bool ParseCamOptions(int argc, const char* const* argv, tagCamOptions& out, std::string& error);
std::string CamUsage();

// UID of camera `index` of a process started with `base`: index 0 is base
// itself; later ones count up a trailing decimal number (keeping its width),
// or get "-<index>" appended when base has none.
std::string DerivedUid(const std::string& base, int index);

// Default state folder of a camera: $XDG_DATA_HOME/ktcam/<UID>
// (~/.local/share/ktcam/<UID> when unset).
std::string DefaultStateDir(const std::string& uid);

}  // namespace ktcam
