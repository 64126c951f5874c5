// ktcam's RTSP service; see RtspService.h.
#include "camera/RtspService.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace ktcam {

namespace {

// A live source stamped as frames arrive; while nothing plays (between a client's DESCRIBE and its
// PLAY) at most a few seconds of frames wait, the oldest going first.
constexpr const char* kQueue =
    "is-live=true format=time do-timestamp=true max-bytes=4000000 leaky-type=downstream";

// The pipeline's description for a stream of this codec and sound: the camera's frames in, RTP out.
std::string Launch(const std::string& videoCodec, const std::string& audioCodec) {
    const bool h265 = videoCodec == "h265";
    // The sources are found by the names "video" and "audio" in CRtspMount::Configure. pay0 and
    // pay1 become the address's first and second announced streams. config-interval=-1 has the
    // parser repeat the parameter sets with every key frame, so a client joining a shared pipeline
    // mid-stream can still decode.
    std::string launch = std::string("( appsrc name=video ") + kQueue +
                         " caps=" + (h265 ? "video/x-h265" : "video/x-h264") +
                         ",stream-format=byte-stream,alignment=au ! " + (h265 ? "h265parse" : "h264parse") +
                         " config-interval=-1 ! " + (h265 ? "rtph265pay" : "rtph264pay") + " name=pay0 pt=96";
    // Only A-law, mu-law and AAC add a second source. Any other sound codec gives a video-only
    // pipeline, and Configure then finds no "audio" element and does not listen to sound.
    if (audioCodec == "alaw" || audioCodec == "ulaw") {
        const bool alaw = audioCodec == "alaw";
        launch += std::string(" appsrc name=audio ") + kQueue +
                  " caps=" + (alaw ? "audio/x-alaw" : "audio/x-mulaw") + ",rate=8000,channels=1 ! " +
                  (alaw ? "rtppcmapay" : "rtppcmupay") + " name=pay1";
    } else if (audioCodec == "aac") {
        // AAC arrives as ADTS frames; aacparse reads their headers before the MPEG-4 payloader.
        launch += std::string(" appsrc name=audio ") + kQueue +
                  " caps=audio/mpeg,mpegversion=4,stream-format=adts ! aacparse ! rtpmp4gpay name=pay1 pt=97";
    }
    // The parentheses make the whole description one bin, the form a media factory's launch line
    // takes.
    return launch + " )";
}

}  // namespace

// One address: a camera's stream, fed from the hub while its pipeline is prepared.
class CRtspMount : public IMediaSink {
public:
    // m_view is called again at every Configure, so each new pipeline starts from the camera's
    // view at that moment.
    CRtspMount(CMediaHub& hub, int stream, std::function<tagPtzView()> view)
        : m_hub(hub), m_stream(stream), m_view(std::move(view)) {}
    ~CRtspMount() override { Release(); }

    // A pipeline was made for the address: its sources are fed from now on.
    void Configure(GstElement* pipeline) {
        // Each lookup returns a new reference, held until Drop; audio is null when the description
        // has no sound source.
        GstElement* video = gst_bin_get_by_name_recurse_up(GST_BIN(pipeline), "video");
        GstElement* audio = gst_bin_get_by_name_recurse_up(GST_BIN(pipeline), "audio");
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // References left by an earlier pipeline are dropped first. The lock keeps Push,
            // called on the hub's side, from using an element while it is swapped.
            Drop();
            m_video = video;
            m_audio = audio;
        }
        // The hub is joined only after the sources are stored, so the first frames already have
        // somewhere to go.
        m_hub.Watch(this, m_stream, m_view ? m_view() : tagPtzView());
        if (audio) m_hub.ListenAudio(this, true);
    }
    // The pipeline went (its last client left): the hub stops feeding it.
    void Release() {
        // Release can run from "unprepared", from Stop and from the destructor; with the hub left
        // first and null elements ignored by Drop, repeating it does no harm.
        m_hub.Leave(this, m_stream);
        m_hub.ListenAudio(this, false);
        std::lock_guard<std::mutex> guard(m_lock);
        Drop();
    }

    void OnVideoFrame(int stream, const iotc::tagDeviceFrame&, const uint8_t* data, size_t size) override {
        // Both addresses of a camera hear from the hub, so each mount keeps only the frames of its
        // own stream.
        if (stream != m_stream) return;
        Push(false, data, size);
    }
    // Sound is not split by stream: main and sub push the same audio frames.
    void OnAudioFrame(const iotc::tagDeviceFrame&, const uint8_t* data, size_t size) override {
        Push(true, data, size);
    }

private:
    // The frame is copied into a new buffer, since the caller's data is only read during the call.
    // With the leaky queue, a full appsrc drops its oldest buffers rather than blocking.
    void Push(bool audio, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> guard(m_lock);
        GstElement* src = audio ? m_audio : m_video;
        // Before Configure, after Release and for empty frames, nothing is pushed.
        if (!src || size == 0) return;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (!buffer) return;
        gst_buffer_fill(buffer, 0, data, size);
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);  // takes the buffer
    }
    void Drop() {  // m_lock held
        if (m_video) gst_object_unref(m_video);
        if (m_audio) gst_object_unref(m_audio);
        m_video = m_audio = nullptr;
    }

    CMediaHub& m_hub;
    const int m_stream;
    const std::function<tagPtzView()> m_view;
    std::mutex m_lock;
    GstElement* m_video = nullptr;
    GstElement* m_audio = nullptr;
};

struct CRtspService::tagImpl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GstRTSPAuth* auth = nullptr;
    // The server's source id on the loop's context; 0 means it never attached.
    guint attached = 0;
    std::vector<tagCamera> cameras;
    std::vector<std::unique_ptr<CRtspMount>> mounts;
    std::mutex loginLock;
    // RefreshLogins needs the old user name to remove a camera's previous digest entry.
    std::map<std::string, std::string> users;  // camera -> the user its digest entry is under
};

namespace {

void OnMediaUnprepared(GstRTSPMedia*, gpointer mount) {
    static_cast<CRtspMount*>(mount)->Release();
}

// The factories are shared, so this runs once for each new pipeline of an address, not once per
// client.
void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer mount) {
    GstElement* pipeline = gst_rtsp_media_get_element(media);
    static_cast<CRtspMount*>(mount)->Configure(pipeline);
    // gst_rtsp_media_get_element returns a reference that is only needed while Configure takes its
    // own.
    gst_object_unref(pipeline);
    // The mount pointer stays valid because tagImpl owns every mount until Stop ends.
    g_signal_connect(media, "unprepared", G_CALLBACK(OnMediaUnprepared), mount);
}

// Every camera's digest entry is made anew from its current login before a client is served.
void RefreshLogins(CRtspService::tagImpl* impl) {
    // The lock is needed because this runs in Start and again on the loop thread for every
    // connection.
    std::lock_guard<std::mutex> guard(impl->loginLock);
    for (const auto& camera : impl->cameras) {
        std::string user, password;
        camera.login(user, password);
        // The first use creates an empty entry, so nothing is removed then. When the user name
        // changes, for example from "admin" to "op", the "admin" entry is removed before "op" is
        // added, and the old name stops working.
        auto& current = impl->users[camera.uid];
        if (!current.empty()) gst_rtsp_auth_remove_digest(impl->auth, current.c_str());
        // The token's role is the camera's uid, the same role that Start grants on that camera's
        // two factories.
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, camera.uid.c_str(), nullptr);
        gst_rtsp_auth_add_digest(impl->auth, user.c_str(), password.c_str(), token);
        // The auth keeps its own reference to the token.
        gst_rtsp_token_unref(token);
        current = user;
    }
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient*, gpointer impl) {
    RefreshLogins(static_cast<CRtspService::tagImpl*>(impl));
}

}  // namespace

CRtspService::CRtspService(CMediaHub& hub, const tagMediaConfig& media, std::string address, uint16_t port)
    : m_hub(hub), m_media(media), m_address(std::move(address)), m_port(port) {}

CRtspService::~CRtspService() {
    Stop();
}

bool CRtspService::Start(const std::vector<tagCamera>& cameras, std::string& error) {
    // gst_init_check reports failure instead of aborting the process.
    if (!gst_init_check(nullptr, nullptr, nullptr)) {
        error = "GStreamer does not start";
        return false;
    }
    // Every element any codec could need is checked, including unused ones. A missing element then
    // makes Start fail, rather than the first DESCRIBE of a client.
    for (const char* element : {"appsrc", "h264parse", "h265parse", "rtph264pay", "rtph265pay", "rtppcmapay",
                                "rtppcmupay", "aacparse", "rtpmp4gpay"}) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (!factory) {
            error = std::string("the RTSP service needs GStreamer's ") + element + " element";
            return false;
        }
        gst_object_unref(factory);
    }
    m_impl = std::make_unique<tagImpl>();
    tagImpl& impl = *m_impl;
    impl.cameras = cameras;
    impl.context = g_main_context_new();
    // A context of its own keeps the server's sources off GLib's default context; the loop thread
    // runs only this one.
    impl.loop = g_main_loop_new(impl.context, FALSE);
    impl.server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(impl.server, m_address.c_str());
    // The service is the port as text; "0" lets the system pick one, read back after attaching.
    gst_rtsp_server_set_service(impl.server, std::to_string(m_port).c_str());
    impl.auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(impl.auth, GST_RTSP_AUTH_DIGEST);
    gst_rtsp_server_set_auth(impl.server, impl.auth);
    // The digest entries must exist before the first client; client-connected refreshes them
    // afterwards.
    RefreshLogins(&impl);
    // &impl stays valid because tagImpl lives on the heap under m_impl until Stop.
    g_signal_connect(impl.server, "client-connected", G_CALLBACK(OnClientConnected), &impl);

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl.server);
    // Two launch descriptions, main and sub, shared by every camera, since all cameras use the
    // same media configuration.
    const std::string launch[2] = {Launch(m_media.streams[0].codec, m_media.audioCodec),
                                   Launch(m_media.streams[1].codec, m_media.audioCodec)};
    for (const auto& camera : cameras) {
        for (int stream = 0; stream < 2; ++stream) {
            // The unique_ptr in impl keeps the mount alive; the factory's signal only gets its raw
            // pointer.
            impl.mounts.push_back(std::make_unique<CRtspMount>(m_hub, stream, camera.view));
            GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
            gst_rtsp_media_factory_set_launch(factory, launch[stream].c_str());
            // Shared means one pipeline feeds all clients of an address and is unprepared only
            // when the last one leaves.
            gst_rtsp_media_factory_set_shared(factory, TRUE);
            // Only the camera's own login opens its addresses.
            GstRTSPPermissions* permissions = gst_rtsp_permissions_new();
            gst_rtsp_permissions_add_role(permissions, camera.uid.c_str(), GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                          G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                          G_TYPE_BOOLEAN, TRUE, nullptr);
            gst_rtsp_media_factory_set_permissions(factory, permissions);
            gst_rtsp_permissions_unref(permissions);
            g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure),
                             impl.mounts.back().get());
            // For example, uid "CAM1" gives "/CAM1/main" for stream 0 and "/CAM1/sub" for stream
            // 1.
            const std::string path = "/" + camera.uid + (stream == 0 ? "/main" : "/sub");
            gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);  // takes the factory
        }
    }
    g_object_unref(mounts);

    // Attaching returns 0 when the address or port cannot be bound.
    impl.attached = gst_rtsp_server_attach(impl.server, impl.context);
    if (impl.attached == 0) {
        error = "the RTSP service cannot listen on " + m_address + ":" + std::to_string(m_port);
        // Stop frees what was created so far; m_loop has not started, so Stop does not join a
        // thread.
        Stop();
        return false;
    }
    // The port actually bound, which differs from m_port when 0 was asked.
    m_port = uint16_t(gst_rtsp_server_get_bound_port(impl.server));
    m_loop = std::thread([this] {
        // The context is made the thread's default for the loop's duration, so sources the server
        // creates while serving run on it.
        g_main_context_push_thread_default(m_impl->context);
        g_main_loop_run(m_impl->loop);
        g_main_context_pop_thread_default(m_impl->context);
    });
    return true;
}

void CRtspService::Stop() {
    // Without m_impl there is nothing to stop, so repeated calls and calls after a failed Start
    // return here.
    if (!m_impl) return;
    if (m_loop.joinable()) {
        // The loop is stopped and joined first, so no server callback runs while the objects below
        // are torn down.
        g_main_loop_quit(m_impl->loop);
        m_loop.join();
    }
    tagImpl& impl = *m_impl;
    // The clients go, and with them the pipelines; the mounts stop being fed.
    if (impl.server) {
        // Removing every session and then every client ends the pipelines.
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl.server);
        gst_rtsp_session_pool_filter(
            pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
            nullptr);
        g_object_unref(pool);
        gst_rtsp_server_client_filter(
            impl.server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
            nullptr);
    }
    // Each mount is released here as well, whether or not its pipeline signalled "unprepared".
    for (auto& mount : impl.mounts) mount->Release();
    if (impl.attached) {
        // The server's listening source is removed from the context before the context is
        // unreferenced.
        if (GSource* source = g_main_context_find_source_by_id(impl.context, impl.attached))
            g_source_destroy(source);
    }
    if (impl.server) g_object_unref(impl.server);
    if (impl.auth) g_object_unref(impl.auth);
    if (impl.loop) g_main_loop_unref(impl.loop);
    if (impl.context) g_main_context_unref(impl.context);
    m_impl.reset();
}

}  // namespace ktcam
