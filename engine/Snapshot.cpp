// Snapshot files (see Snapshot.h). The bitmap is built in one buffer and
// written at once; the JPEG goes through FFmpeg's I/O into an "mjpeg" file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Snapshot.h"

namespace {
// Writes the value low byte first, the byte order of every bitmap header field.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Same little-endian order for a 32-bit field: 58 goes out as 3A 00 00 00.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// A copy of the picture in the JPEG encoder's full-range planar 4:2:0.
bool ConvertTo420(const AVFrame* picture, AVFrame* out) {
    const int w = picture->width, h = picture->height;
    out->format = AV_PIX_FMT_YUVJ420P;
    out->width = w;
    out->height = h;
    // The buffer is sized from the format, width and height set just above, so those must come
    // first; on any failure the caller frees out, and with it this buffer.
    if (av_frame_get_buffer(out, 0) < 0) return false;
    // The source and target sizes are equal, so only the pixel layout changes.
    SwsContext* scaler = sws_getContext(w, h, AVPixelFormat(picture->format), w, h, AV_PIX_FMT_YUVJ420P,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) return false;
    sws_scale(scaler, picture->data, picture->linesize, 0, h, out->data, out->linesize);
    sws_freeContext(scaler);
    return true;
}

}  // namespace

// Only the text after the last dot counts, compared without case: "shot.JPG" passes, while
// "shot.jpeg" (five characters) and a path with no dot fail.
bool IsJpegPath(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = path.substr(dot);
    if (ext.size() != 4) return false;
    const char* want = ".jpg";
    for (int i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(ext[i])) != want[i]) return false;
    }
    return true;
}

// Converts the picture to 32-bit BGRA and writes a bitmap file; the file is opened first, so a
// failed scaler must close it before returning.
bool WriteBitmapSnapshot(const AVFrame* picture, const char* path) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const int w = picture->width, h = picture->height;
    SwsContext* scaler = sws_getContext(w, h, AVPixelFormat(picture->format), w, h, AV_PIX_FMT_BGRA,
                                        SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler) {
        std::fclose(file);
        return false;
    }
    // Four bytes per pixel: a 352x288 picture needs 405504 bytes after the 58-byte header.
    const uint32_t imageSize = uint32_t(w) * uint32_t(h) * 4u;
    // The buffer starts zeroed, so every header field not set below stays 0, including bytes 54 to
    // 57 before the pixels.
    std::vector<uint8_t> buffer(58 + size_t(imageSize), 0);
    uint8_t* p = buffer.data();
    Put16(p + 0, 0x4D42);
    Put32(p + 2, BitmapFileSize(w, h));
    Put32(p + 10, 58);
    Put32(p + 14, 40);
    Put32(p + 18, uint32_t(w));
    // A negative height marks the rows as top-down, so the scaler's rows can be stored in the
    // order it writes them.
    Put32(p + 22, uint32_t(-h));
    Put16(p + 26, 1);
    Put16(p + 28, 32);
    Put32(p + 34, imageSize);
    uint8_t* dst[4] = {p + 58, nullptr, nullptr, nullptr};
    // Rows are packed with no padding; a 32-bit row is always a multiple of four bytes, which the
    // format requires.
    int pitch[4] = {w * 4, 0, 0, 0};
    sws_scale(scaler, picture->data, picture->linesize, 0, h, dst, pitch);
    sws_freeContext(scaler);
    const bool written = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
    // The close result is checked too, because buffered data may only fail to reach the file when
    // it closes.
    return std::fclose(file) == 0 && written;
}

// Encodes one picture with the encoder of the "mjpeg" muxer; each failure breaks out of the
// do-while to the one cleanup at the end.
bool WriteJpegSnapshot(const AVFrame* picture, const char* path) {
    AVFormatContext* format = nullptr;
    if (avformat_alloc_output_context2(&format, av_guess_format("mjpeg", nullptr, nullptr), nullptr, path) <
            0 ||
        !format) {
        return false;
    }
    bool ok = false;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool fileOpen = false;
    do {
        // The file must be open before the header is written; fileOpen makes sure only an opened
        // file is closed.
        if (avio_open(&format->pb, path, AVIO_FLAG_WRITE) < 0) {
            std::printf("Couldn't open output file.");
            break;
        }
        fileOpen = true;
        AVStream* stream = avformat_new_stream(format, nullptr);
        const AVCodec* encoder = avcodec_find_encoder(format->oformat->video_codec);
        if (!stream || !encoder) {
            std::printf("Codec not found.");
            break;
        }
        codec = avcodec_alloc_context3(encoder);
        if (!codec) break;
        codec->codec_type = AVMEDIA_TYPE_VIDEO;
        codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
        codec->width = picture->width;
        codec->height = picture->height;
        // The encoder needs a time base to open; the single frame has pts 0.
        codec->time_base = AVRational{1, 25};
        stream->time_base = codec->time_base;
        if (avcodec_open2(codec, encoder, nullptr) < 0) {
            std::printf("Could not open codec.");
            break;
        }
        avcodec_parameters_from_context(stream->codecpar, codec);
        av_dump_format(format, 0, path, 1);
        if (avformat_write_header(format, nullptr) < 0) break;
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) break;
        const auto source = AVPixelFormat(picture->format);
        if (source == AV_PIX_FMT_YUV420P || source == AV_PIX_FMT_YUVJ420P) {
            // The decoder's planar 4:2:0 picture is handed over as the encoder's layout.
            if (av_frame_ref(frame, picture) < 0) break;
        } else if (!ConvertTo420(picture, frame)) {
            // Anything else (greyscale, 4:2:2, 4:4:4, more than 8 bits) the encoder cannot
            // take: it gets a converted copy.
            std::printf("Convert Error.\n");
            break;
        }
        // The format is set on the frame itself, so the encoder sees the layout it was opened
        // with.
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->pts = 0;
        int result = avcodec_send_frame(codec, frame);
        // A null frame flushes the encoder, so the packet for this picture can be received in the
        // loop below.
        if (result >= 0) result = avcodec_send_frame(codec, nullptr);
        if (result < 0) {
            std::printf("Encode Error.\n");
            break;
        }
        while (avcodec_receive_packet(codec, packet) >= 0) {
            packet->stream_index = stream->index;
            av_write_frame(format, packet);
            av_packet_unref(packet);
        }
        av_write_trailer(format);
        std::printf("Encode Successful.\n");
        ok = true;
    } while (false);
    // These free functions accept null pointers, so the same cleanup serves every break.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (fileOpen) avio_closep(&format->pb);
    avformat_free_context(format);
    return ok;
}
