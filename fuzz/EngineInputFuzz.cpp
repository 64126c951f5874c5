// Fuzz target for a decode object's input: the fuzzer's bytes become a stream
// header choice and a run of blocks (frame type, declared and real lengths,
// payload) fed through InputData to an open object whose play thread decodes
// them; closing then waits for the thread, so every block is handled inside
// the run. No window is attached, so only queueing and decoding are exercised.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MyRbPlaySDK.h"

namespace {
CRbDecodeVideoFactory& Factory() {
    static CRbDecodeVideoFactory factory;
    return factory;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t kVideo[] = {kVideoH264, kVideoH265, kVideoMJPEG, kVideoMPEG4, 0, 99};
    static const uint32_t kAudio[] = {0, kAudioG711A, kAudioG711U, kAudioPCMU8, kAudioADPCM, kAudioAAC};
    static const uint32_t kTypes[] = {FourCC::I_FR, FourCC::P_FR, FourCC::A_FR, FourCC::HEAD};
    StreamHeader header = StreamHeader::Blank();
    header.videoCodec = kVideo[data[0] % 6];
    header.audioCodec = kAudio[(data[0] / 6) % 6];
    header.channels = 1 + (data[1] & 1);
    header.sampleRate = 8000;
    header.bitsPerSample = 16;
    header.frameRate = data[1] >> 1;
    CDecodeVideo* object = Factory().CreateDecodeVideo(-1);
    const uint32_t mode = (data[1] & 0x80) ? FourCC::FILE : FourCC::REAL;
    object->Open(&mode, &header, sizeof(header));
    size_t at = 2;
    std::vector<uint8_t> block;
    while (at + 3 <= size) {
        const uint32_t type = kTypes[data[at] & 3];
        const size_t len =
            std::min<size_t>(size - at - 3, size_t(data[at + 1]) | (size_t(data[at + 2]) << 8));
        at += 3;
        FrameHeader frame{};
        frame.sdkCode = FourCC::RBCD;
        frame.frameType = type;
        frame.payloadLen = uint32_t(len) ^ (data[at - 3] & 0x80 ? 0xFFu : 0u);  // sometimes a lie
        frame.seconds = 1000;
        block.assign(sizeof(frame) + len, 0);
        std::memcpy(block.data(), &frame, sizeof(frame));
        std::memcpy(block.data() + sizeof(frame), data + at, len);
        object->InputData(block.data(), int(block.size()), &type, data[at - 3] & 0x40);
        at += len;
    }
    object->Close();
    Factory().DestroyDecodeVideo(&object);
    return 0;
}
