// libFuzzer target for the P2P frame decoder: arbitrary bytes, cut into reads
// of arbitrary sizes, go through the stream decoder; every frame's payload goes
// through the decoder of its type, and media pieces through the client's frame
// reassembly, as a hostile peer's bytes would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "iotc/src/AvReceiver.h"
#include "iotc/wire/Wire.h"

using namespace iotc::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the read size for the whole run, from 1 (byte 0) up to 255 * 37 + 1 =
    // 9436, so one input exercises frames split across reads at one fixed size.
    const size_t step = size_t(data[0]) * 37 + 1;  // read size of this run
    ++data;
    --size;
    // The decoder's capacity is at least 4096 bytes, or the read size when that is larger.
    CFrameDecoder decoder(step < 4096 ? 4096 : step);
    iotc::CAvReceiver receiver;
    std::vector<char> out(kMaxVideoFrame);
    char info[kFrameInfoSize];
    for (size_t at = 0; at < size;) {
        // Each read takes step bytes; the last one takes whatever remains. For example, 10 bytes
        // with step 4 are fed as 4, 4 and 2.
        const size_t n = size - at < step ? size - at : step;
        decoder.Feed(data + at, n);
        at += n;
        tagFrameHeader h;
        const uint8_t* p = nullptr;
        CFrameDecoder::EResult r;
        // After each read, every complete frame is drained before the next read.
        while ((r = decoder.Next(h, p)) == CFrameDecoder::kFrame) {
            // The output objects are fresh for each frame, so nothing one decode writes carries
            // into the next.
            std::string s;
            tagConnectAck ack;
            tagLogin login;
            tagLoginAck loginAck;
            tagRegister reg;
            tagResolveAck resolve;
            tagRelayJoin join;
            tagLan lan;
            tagMedia media;
            uint32_t u32 = 0;
            tagToken token{};
            tagConnect connect;
            tagChallenge challenge{};
            tagSignature signature{};
            int32_t i32 = 0;
            const uint8_t* body = nullptr;
            size_t bodySize = 0;
            switch (h.type) {
                case kConnect: DecodeConnect(p, h.length, connect); break;
                case kResolve:
                case kRelayReq: DecodeUid(p, h.length, s); break;
                case kConnectAck: DecodeConnectAck(p, h.length, ack); break;
                case kLogin: DecodeLogin(p, h.length, login); break;
                case kLoginAck:
                    // Only login acks, control messages and media pieces reach the receiver, and
                    // only when their decode succeeds. The other decoders run for their bounds
                    // checks alone.
                    if (DecodeLoginAck(p, h.length, loginAck)) receiver.OnLoginAck(loginAck.result, 0);
                    break;
                case kIoCtrl:
                    if (DecodeIoCtrl(p, h.length, u32, body, bodySize))
                        receiver.OnIoCtrl(u32, body, bodySize);
                    break;
                case kVideo:
                    if (DecodeVideo(p, h.length, media)) receiver.OnVideo(media);
                    break;
                case kAudio:
                    if (DecodeAudio(p, h.length, media)) receiver.OnAudio(media);
                    break;
                case kRegister: DecodeRegister(p, h.length, reg); break;
                case kResolveAck: DecodeResolveAck(p, h.length, resolve); break;
                case kRelayJoin: DecodeRelayJoin(p, h.length, join); break;
                case kLanLookup: DecodeLan(p, h.length, false, lan); break;
                case kLanReply: DecodeLan(p, h.length, true, lan); break;
                case kRelayInvite: {
                    sockaddr_in joinAt{};
                    DecodeRelayInvite(p, h.length, token, joinAt);
                    break;
                }
                case kRegisterChallenge: DecodeChallenge(p, h.length, challenge); break;
                case kRegisterProof: DecodeSignature(p, h.length, signature); break;
                // Frame types without a decoder of their own are read as a single i32.
                default: DecodeI32(p, h.length, i32); break;
            }
        }
        // Any result other than kNeedMore ends the run, which also skips the receiver drain below.
        if (r != CFrameDecoder::kNeedMore) break;
        // What the application would take out between reads.
        int actual = 0, expected = 0, infoSize = 0;
        unsigned index = 0;
        // The video drain uses the whole kMaxVideoFrame buffer. The audio drain below is given at
        // most 20480 bytes of that same buffer.
        receiver.RecvVideo(out.data(), int(out.size()), &actual, &expected, info, sizeof(info), &infoSize,
                           &index);
        receiver.RecvAudio(out.data(), 20480, info, sizeof(info), &index);
    }
    return 0;
}
