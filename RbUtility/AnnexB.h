// Byte-level facts of the elementary streams cameras send, shared by the
// camera program and the client: H.264/H.265 access units in Annex-B form
// (their NAL unit headers, whether one decodes alone and carries its
// parameter sets) and the ADTS header a raw AAC frame needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RbUtility {

// Calls f with the first header byte of every NAL unit of an Annex-B access unit, in order.
template <typename F>
void ForEachNal(const uint8_t* data, size_t size, F&& f) {
    for (size_t i = 0; i + 3 < size;) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            f(data[i + 3]);
            i += 3;
        } else {
            ++i;
        }
    }
}

// Starts with a start code (three or four bytes).
inline bool IsAnnexB(const uint8_t* data, size_t size) {
    return (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) ||
           (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1);
}

// Whether an access unit decodes alone (an IDR picture, or an H.265 random access picture) and whether it
// carries its parameter sets (H.264's SPS, H.265's SPS).
inline void ClassifyAccessUnit(bool h264, const uint8_t* data, size_t size, bool& key, bool& parameters) {
    key = parameters = false;
    ForEachNal(data, size, [&](uint8_t head) {
        const int type = h264 ? head & 0x1F : (head >> 1) & 0x3F;
        if (h264 ? type == 5 : type >= 16 && type <= 21) key = true;
        if (h264 ? type == 7 : type == 33) parameters = true;
    });
}

// The seven-byte ADTS header of a raw AAC frame of `payload` bytes, from the stream's
// AudioSpecificConfig; false for a configuration ADTS cannot say or a frame too long for it.
inline bool AdtsHeader(const uint8_t* asc, size_t ascSize, size_t payload, uint8_t out[7]) {
    if (!asc || ascSize < 2) return false;
    const int profile = asc[0] >> 3;  // audio object type; ADTS holds 1 to 4 (Main, LC, SSR, LTP)
    const int rateIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    const int channels = (asc[1] >> 3) & 0xF;
    const size_t length = payload + 7;
    if (profile < 1 || profile > 4 || rateIndex > 12 || channels < 1 || channels > 7 || length > 0x1FFF)
        return false;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = uint8_t(((profile - 1) << 6) | (rateIndex << 2) | (channels >> 2));
    out[3] = uint8_t(((channels & 3) << 6) | (length >> 11));
    out[4] = uint8_t((length >> 3) & 0xFF);
    out[5] = uint8_t(((length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    out[6] = 0xFC;                                 // one raw data block
    return true;
}

}  // namespace RbUtility
