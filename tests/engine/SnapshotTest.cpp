// Snapshot files: the 32-bit top-down bitmap byte for byte, JPEG for ".jpg"
// in any case (read back with FFmpeg), and the choice by extension.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "EngineFixture.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include "Snapshot.h"
#include "common/TestDir.h"

using namespace enginetest;

namespace {

// Left half red, right half blue (BT.601 limited range).
AVFrame* HalvesFrame(int w, int h) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The split at w/2 = 320 is even, so each chroma sample (x/2, y/2) gets the same value
            // from all four pixels that write it.
            const bool right = x >= w / 2;
            frame->data[0][y * frame->linesize[0] + x] = right ? 41 : 81;
            frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = right ? 240 : 90;
            frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = right ? 110 : 240;
        }
    }
    return frame;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Reads a little-endian value with no bounds check, so callers assert the file size first.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { frame = HalvesFrame(640, 360); }
    void TearDown() override { av_frame_free(&frame); }
    TestDir dir;
    AVFrame* frame = nullptr;
};

TEST_F(SnapshotTest, BitmapLayoutByteForByte) {
    const std::string path = dir.Path() + "/shot.bmp";
    ASSERT_TRUE(WriteBitmapSnapshot(frame, path.c_str()));
    const auto b = ReadAll(path);
    // 58 header bytes plus 640*360*4 = 921600 pixel bytes makes 921658.
    ASSERT_EQ(b.size(), 921658u);
    EXPECT_EQ(Le16(b, 0), 0x4D42);
    EXPECT_EQ(Le32(b, 2), 921658u);
    EXPECT_EQ(Le32(b, 6), 0u);
    EXPECT_EQ(Le32(b, 10), 58u);
    EXPECT_EQ(Le32(b, 14), 40u);
    EXPECT_EQ(int32_t(Le32(b, 18)), 640);
    // A negative height marks top-down rows: row 0 of the file is the top of the picture.
    EXPECT_EQ(int32_t(Le32(b, 22)), -360);
    EXPECT_EQ(Le16(b, 26), 1);
    EXPECT_EQ(Le16(b, 28), 32);
    EXPECT_EQ(Le32(b, 30), 0u);
    EXPECT_EQ(Le32(b, 34), 640u * 360u * 4u);
    // Covers the rest of the 40-byte info header (resolutions and colour counts, bytes 38..53) and
    // the four zero bytes from 54 to 57 before the pixels start at 58.
    for (size_t at = 38; at < 58; ++at) EXPECT_EQ(b[at], 0) << at;
    // B, G, R, A from the top row down, no padding.
    auto pixel = [&](int x, int y) {
        // For example, pixel (630, 359) starts at 58 + (359*640 + 630)*4 = 921618.
        const size_t at = 58 + (size_t(y) * 640 + x) * 4;
        return Rgb{b[at + 2], b[at + 1], b[at]};
    };
    EXPECT_TRUE(Near(pixel(10, 0), Rgb{255, 0, 0}, 12));
    EXPECT_TRUE(Near(pixel(630, 359), Rgb{0, 0, 255}, 12));
    // The alpha byte of the first pixel is 255.
    EXPECT_EQ(b[58 + 3], 255);
}

TEST_F(SnapshotTest, UpperCaseJpgWritesAJpegOfTheSameSize) {
    const std::string path = dir.Path() + "/shot.JPG";
    ASSERT_TRUE(WriteJpegSnapshot(frame, path.c_str()));
    const auto b = ReadAll(path);
    ASSERT_GT(b.size(), 4u);
    // Every JPEG file starts with the bytes FF D8.
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    EXPECT_EQ(format->streams[0]->codecpar->width, 640);
    EXPECT_EQ(format->streams[0]->codecpar->height, 360);
    avformat_close_input(&format);
}

namespace {

// The halves picture in another layout, converted from the 4:2:0 one.
AVFrame* Converted(const AVFrame* from, AVPixelFormat format) {
    AVFrame* out = av_frame_alloc();
    out->format = format;
    out->width = from->width;
    out->height = from->height;
    av_frame_get_buffer(out, 0);
    // Same size and point sampling: only the pixel format changes.
    SwsContext* s = sws_getContext(from->width, from->height, AVPixelFormat(from->format), from->width,
                                   from->height, format, SWS_POINT, nullptr, nullptr, nullptr);
    sws_scale(s, from->data, from->linesize, 0, from->height, out->data, out->linesize);
    sws_freeContext(s);
    return out;
}

// The JPEG file decoded back to RGB, one pixel.
Rgb JpegPixel(const std::string& path, int x, int y) {
    // If the file cannot be opened the result stays black.
    Rgb result{0, 0, 0};
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return result;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* decoder = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, format->streams[0]->codecpar);
    avcodec_open2(codec, decoder, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    // Only the first packet is decoded, which is enough for a single-image JPEG.
    if (av_read_frame(format, packet) >= 0 && avcodec_send_packet(codec, packet) >= 0 &&
        avcodec_receive_frame(codec, picture) >= 0) {
        SwsContext* s =
            sws_getContext(picture->width, picture->height, AVPixelFormat(picture->format), picture->width,
                           picture->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        // Holds the whole picture as packed RGB24. With a pitch of width*3 there is no row
        // padding, so pixel (x, y) starts at (y*width + x)*3.
        std::vector<uint8_t> row(size_t(picture->width) * 3 * size_t(picture->height));
        uint8_t* dst[4] = {row.data(), nullptr, nullptr, nullptr};
        int pitch[4] = {picture->width * 3, 0, 0, 0};
        sws_scale(s, picture->data, picture->linesize, 0, picture->height, dst, pitch);
        sws_freeContext(s);
        const size_t at = (size_t(y) * size_t(picture->width) + size_t(x)) * 3;
        result = Rgb{row[at], row[at + 1], row[at + 2]};
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return result;
}

}  // namespace

// Pictures the encoder cannot take as they are (greyscale, 4:2:2, 4:4:4, 10 bits) are
// converted first: the JPEG shows the picture's own colours.
TEST_F(SnapshotTest, JpegOfPicturesThatAreNot8Bit420KeepsTheirColours) {
    const struct {
        AVPixelFormat format;
        // In the greyscale row these colours are unused; that case is checked separately below.
        Rgb left, right;  // for greyscale: a light and a dark grey (red and blue have that luma)
    } cases[] = {
        {AV_PIX_FMT_GRAY8, {0, 0, 0}, {0, 0, 0}},
        {AV_PIX_FMT_YUV422P, {255, 0, 0}, {0, 0, 255}},
        {AV_PIX_FMT_YUV444P, {255, 0, 0}, {0, 0, 255}},
        {AV_PIX_FMT_YUV420P10LE, {255, 0, 0}, {0, 0, 255}},
        {AV_PIX_FMT_YUV422P10LE, {255, 0, 0}, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        AVFrame* picture = Converted(frame, c.format);
        const std::string path = dir.Path() + "/" + av_get_pix_fmt_name(c.format) + ".jpg";
        ASSERT_TRUE(WriteJpegSnapshot(picture, path.c_str()));
        av_frame_free(&picture);
        // Row 180 at x = 40 and x = 600 lies well inside each half, away from the edge at x = 320
        // where JPEG blocks mix the two colours.
        const Rgb left = JpegPixel(path, 40, 180), right = JpegPixel(path, 600, 180);
        if (c.format == AV_PIX_FMT_GRAY8) {
            for (const Rgb& p : {left, right}) {
                // The three channels must agree to within 6, so a greyscale source yields no tint.
                EXPECT_TRUE(Near(p, Rgb{p.r, p.r, p.r}, 6)) << "grey stays grey";
            }
            EXPECT_GT(int(left.r), int(right.r) + 25) << "red's luma is above blue's";
            // The darker grey must still be above 10, so the right half is not simply black.
            EXPECT_GT(int(right.r), 10);
        } else {
            EXPECT_TRUE(Near(left, c.left, 24));
            EXPECT_TRUE(Near(right, c.right, 24));
        }
    }
}

TEST(SnapshotTypeTest, ExtensionDecidesTheFormat) {
    const struct {
        const char* path;
        bool jpeg;
    } cases[] = {{"a.jpg", true},  {"a.JPG", true},        {"/x/y.JpG", true},      {"a.jpeg", false},
                 {"a.bmp", false}, {"noextension", false}, {"dir.jpg/file", false}, {"a.jpg.bmp", false}};
    // Only a final ".jpg" extension on the file name counts, in any letter case. ".jpeg", an
    // extension on a directory, and ".jpg" followed by another extension all count as not JPEG.
    for (const auto& c : cases) EXPECT_EQ(IsJpegPath(c.path), c.jpeg) << c.path;
}

TEST_F(SnapshotTest, UnwritablePathFails) {
    // Both writers return false when the directory does not exist.
    EXPECT_FALSE(WriteBitmapSnapshot(frame, (dir.Path() + "/missing/a.bmp").c_str()));
    EXPECT_FALSE(WriteJpegSnapshot(frame, (dir.Path() + "/missing/a.jpg").c_str()));
}

}  // namespace
