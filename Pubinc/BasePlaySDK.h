// The boundary between the client, the video output library and the decoder
// libraries: four-character codes, the stream and frame headers, the records
// that travel with pictures, and the abstract interfaces. The modules are built
// separately and bind each other's interfaces by virtual slot order, so the
// order of the operations below is part of the contract: never reorder them.
// Objects are created and destroyed only by the module that implements them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// An X11 window id (0: none).
using WindowHandle = uintptr_t;
using HWND = WindowHandle;

// A four-character code: the first character in the lowest byte, so the code's
// bytes in memory spell the characters in order.
// FourCCOf takes the first four characters of a longer text (at least four).
constexpr uint32_t FourCCOf(std::string_view s) {
    return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) | (uint32_t(uint8_t(s[2])) << 16) |
           (uint32_t(uint8_t(s[3])) << 24);
}
constexpr uint32_t MakeFourCC(const char (&s)[5]) {
    return FourCCOf(std::string_view(s, 4));
}
inline std::string FourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (8 * i)) & 0xFF);
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

namespace FourCC {
inline constexpr uint32_t RBCD = MakeFourCC("RBCD");
inline constexpr uint32_t NONE = MakeFourCC("NONE");
inline constexpr uint32_t HEAD = MakeFourCC("HEAD");
inline constexpr uint32_t I_FR = MakeFourCC("I_FR");
inline constexpr uint32_t P_FR = MakeFourCC("P_FR");
inline constexpr uint32_t A_FR = MakeFourCC("A_FR");
inline constexpr uint32_t REAL = MakeFourCC("REAL");
inline constexpr uint32_t FILE = MakeFourCC("FILE");
inline constexpr uint32_t PLAY = MakeFourCC("PLAY");
inline constexpr uint32_t PAUS = MakeFourCC("PAUS");
inline constexpr uint32_t STEP = MakeFourCC("STEP");
inline constexpr uint32_t FA_1 = MakeFourCC("FA_1");
inline constexpr uint32_t FA_2 = MakeFourCC("FA_2");
inline constexpr uint32_t FA_3 = MakeFourCC("FA_3");
inline constexpr uint32_t SL_1 = MakeFourCC("SL_1");
inline constexpr uint32_t SL_2 = MakeFourCC("SL_2");
inline constexpr uint32_t SO_3 = MakeFourCC("SO_3");
inline constexpr uint32_t LOW_ = MakeFourCC("LOW_");
// Pixel formats of RawPicture.
inline constexpr uint32_t RGB3 = MakeFourCC("RGB3");
inline constexpr uint32_t RGBA = MakeFourCC("RGBA");
inline constexpr uint32_t BGRA = MakeFourCC("BGRA");
inline constexpr uint32_t YUV4 = MakeFourCC("YUV4");
inline constexpr uint32_t YVU4 = MakeFourCC("YVU4");
inline constexpr uint32_t YUYV = MakeFourCC("YUYV");
inline constexpr uint32_t VYUY = MakeFourCC("VYUY");
inline constexpr uint32_t UYVY = MakeFourCC("UYVY");
}  // namespace FourCC

// Video codec ids of StreamHeader.
enum : uint32_t {
    kVideoNone = 0,
    kVideoMJPEG = 1,
    kVideoMPEG4 = 12,
    kVideoH264 = 27,
    kVideoH264b = 28,
    kVideoH265 = 29,
};
// Audio codec ids of StreamHeader.
enum : uint32_t {
    kAudioNone = 0,
    kAudioPCMU8 = 0xF0000,
    kAudioADPCM = 0xF0001,
    kAudioG711A = 0xF0002,
    kAudioG726 = 0xF0003,
    kAudioAAC = 0xF0004,
    kAudioG711U = 0xF0005,
};

#pragma pack(push, 1)
// Stream description, given to Open or carried in-band as a "HEAD" block.
struct StreamHeader {
    uint32_t sdkCode;     // "RBCD"
    uint32_t magic;       // "HEAD"
    uint32_t thirdMagic;  // 256
    uint32_t videoCodec;
    uint32_t width;
    uint32_t height;
    uint32_t audioCodec;
    uint32_t channels;
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t frameRate;
    uint8_t reserved[84];

    // "RBCD", "HEAD", 256 and nothing else set.
    static StreamHeader Blank() {
        StreamHeader h;
        std::memset(&h, 0, sizeof(h));
        h.sdkCode = FourCC::RBCD;
        h.magic = FourCC::HEAD;
        h.thirdMagic = 256;
        return h;
    }
    bool IsValid() const { return sdkCode == FourCC::RBCD && magic == FourCC::HEAD && thirdMagic == 256; }
};

// Header of every block handed to InputData; the payload follows it.
struct FrameHeader {
    uint32_t sdkCode;     // "RBCD"
    uint32_t frameType;   // "I_FR", "P_FR", "A_FR" or "HEAD"
    uint32_t payloadLen;  // bytes after the header
    uint32_t seconds;     // capture time, seconds since 1970
    uint32_t millis;      // milliseconds in the low 16 bits
    uint32_t frameCount;
    uint32_t keyFrameCount;
    uint8_t reserved[8];
};

struct DisplayInfo {
    int32_t unused0;
    int32_t unused1;
    int32_t width;  // size hint for a stream that does not give its size
    int32_t height;
};

struct RawPicture {
    const uint8_t* data;
    int32_t reserved0;
    int32_t reserved1;
    uint32_t format;  // a pixel-format code
    int32_t width;
    int32_t height;
};

struct PictureAdjust {
    int32_t value[4];  // each 0..100
    int32_t extra;
    static PictureAdjust Defaults() { return PictureAdjust{{50, 10, 10, 50}, 0}; }
};
#pragma pack(pop)

static_assert(sizeof(StreamHeader) == 128);
static_assert(sizeof(FrameHeader) == 36);
static_assert(sizeof(DisplayInfo) == 16);
static_assert(sizeof(PictureAdjust) == 20);

inline constexpr int kLatencySmooth = 0;
inline constexpr int kLatencyLow = 1;
// How pictures fill their window: stretched over all of it, or the largest
// rectangle of the picture's own shape, centred, the rest black.
inline constexpr int kDisplayFill = 0;
inline constexpr int kDisplayFit = 2;

class CDecodeVideoFactory;

// Output window of one display channel.
class CVideoOut {
public:
    virtual ~CVideoOut() = default;
    virtual void SetHwnd(HWND hWnd) = 0;
    virtual HWND GetHwnd() = 0;
    virtual void SetDisplayInfo(const DisplayInfo* pInfo) = 0;
    virtual const DisplayInfo* GetDisplayInfo() = 0;
};

// Receiver of decoded pictures; it does not keep the pointer.
class CRawDataCallBack {
public:
    virtual ~CRawDataCallBack() = default;
    virtual void OnRawData(const RawPicture* pPicture) = 0;
};

// Shows an enlarged part of the pictures it receives.
class CPartZoom : public CRawDataCallBack {
public:
    virtual int SetZoomWindow(HWND hWnd) = 0;
    virtual int SetZoomPoint(const int pPoint[2]) = 0;
    virtual void ClearZoomWindow() = 0;
};

// One decode and play object, fed with the blocks of one stream.
class CDecodeVideo {
public:
    virtual ~CDecodeVideo() = default;
    virtual CDecodeVideoFactory* GetFactory() = 0;
    virtual int SetVideoOut(CVideoOut* pOut) = 0;
    virtual CVideoOut* GetVideoOut() = 0;
    virtual uint32_t GetSdkType() = 0;
    virtual int GetIndex() = 0;
    virtual int Open(const uint32_t* pMode, const void* pHeader, int nHeaderLen) = 0;
    virtual int InputData(const void* pData, int nLen, const uint32_t* pFrameType, int bFlag) = 0;
    virtual int Close() = 0;
    virtual int SetPlayState(const uint32_t* pState) = 0;
    virtual uint32_t GetPlayState() = 0;
    virtual int SetVolume(int nVolume) = 0;
    virtual int GetVolume() = 0;
    virtual int Snapshot(const char* szPath) = 0;
    virtual void Refresh() = 0;
    virtual int GetHeaderSize() = 0;
    virtual int GetPictureSize(int* pWidth, int* pHeight) = 0;
    virtual int SetStreamOption(const uint32_t* pCode) = 0;
    virtual uint32_t GetStreamOption() = 0;
    virtual int SetUserValue(int nValue) = 0;
    virtual int GetUserValue() = 0;
    virtual int SetPictureAdjust(const PictureAdjust* pAdjust, int bDefault) = 0;
    virtual void GetPictureAdjust(PictureAdjust* pAdjust) = 0;
    virtual int ResetBuffer() = 0;
    virtual int GetBufferedCount(int* pCount) = 0;
    virtual int SetReserved25(int nValue) = 0;
    // Slot 26 (reserved before, answering -1): how a live stream is paced.
    // kLatencySmooth (0, the default) keeps a few blocks queued against network
    // jitter; kLatencyLow (1) shows each picture as soon as it is decoded and
    // decodes, without showing, pictures that newer ones have made late. 0, or
    // -1 for another value.
    virtual int SetLatencyMode(int nMode) = 0;
    // Slot 27: kDisplayFill (0, the default) or kDisplayFit (2), from the next
    // picture on. 0, or -1 for another value.
    virtual int SetDisplayMode(int nMode) = 0;
};

// Makes the decode objects of one decoder library.
class CDecodeVideoFactory {
public:
    virtual ~CDecodeVideoFactory() = default;
    virtual CDecodeVideo* CreateDecodeVideo(int nIndex) = 0;
    virtual void DestroyDecodeVideo(CDecodeVideo** ppVideo) = 0;
    virtual uint32_t GetSdkType() = 0;
    virtual int GetFreeCount() = 0;
    virtual int GetMaxCount() = 0;
    virtual int Reserved6() = 0;
    virtual void Reserved7(int, int, int) = 0;
    virtual void Reserved8(int, int) = 0;
    virtual int Reserved9(int) = 0;
    virtual int Reserved10() = 0;
    virtual int Reserved11() = 0;
};

// Exports of the video output library (libOvPlay.so).
extern "C" {
typedef void (*PFN_CreateVideoOut)(CVideoOut** ppOut);
typedef void (*PFN_DestroyVideoOut)(CVideoOut** ppOut);
typedef CDecodeVideoFactory* (*PFN_GetDecodeVideoFactory)(const uint32_t* pCode, int bSoft);
typedef int (*PFN_ScanHardDecodeFactory)(uint32_t* pCode);
typedef void (*PFN_DestroyFactory)(const uint32_t* pCode, unsigned uFlags);
typedef void (*PFN_CreatePartZoom)(CPartZoom** ppZoom);
typedef void (*PFN_DestroyPartZoom)(CPartZoom** ppZoom);
// Exports of a decoder library.
typedef CDecodeVideoFactory* (*PFN_CreateVideoFactory)(CDecodeVideoFactory** ppFactory);
typedef void (*PFN_DestroyVideoFactory)(CDecodeVideoFactory** ppFactory);
}

#if defined(OVPLAY_BUILD)
#define OVPLAY_API extern "C" __attribute__((visibility("default")))
#else
#define OVPLAY_API extern "C"
#endif

OVPLAY_API void CreateVideoOut(CVideoOut** ppOut);
OVPLAY_API void DestroyVideoOut(CVideoOut** ppOut);
OVPLAY_API CDecodeVideoFactory* GetDecodeVideoFactory(const uint32_t* pCode, int bSoft);
OVPLAY_API int ScanHardDecodeFactory(uint32_t* pCode);
OVPLAY_API void DestroyFactory(const uint32_t* pCode, unsigned uFlags);
OVPLAY_API void CreatePartZoom(CPartZoom** ppZoom);
OVPLAY_API void DestroyPartZoom(CPartZoom** ppZoom);
