#!/usr/bin/python3
# An RTSP camera for the tests: GStreamer's RTSP server serving a media file
# (H.264 video and AAC sound, without re-encoding) at rtsp://127.0.0.1:PORT/PATH,
# with digest authentication when a user is named. Prints "ready PORT" once it
# listens; ends on SIGTERM or SIGINT.
# --video h265 and --audio alaw|mulaw serve files with those codecs instead;
# --parameters sdp keeps the video's parameter sets out of the stream (only in
# the session description, as some cameras do) where by default they go in
# front of every key frame.
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--path", default="/live")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--no-audio", action="store_true")
    parser.add_argument("--video", choices=("h264", "h265"), default="h264")
    parser.add_argument("--audio", choices=("aac", "alaw", "mulaw"), default="aac")
    parser.add_argument("--parameters", choices=("inband", "sdp"), default="inband")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    location = args.file.replace("\\", "\\\\").replace('"', '\\"')
    interval = -1 if args.parameters == "inband" else 0
    video = args.video
    launch = f'( filesrc location="{location}" ! qtdemux name=d d.video_0 ! queue ! {video}parse ! rtp{video}pay name=pay0 pt=96 config-interval={interval}'
    if not args.no_audio:
        audio = {"aac": "aacparse ! rtpmp4gpay", "alaw": "rtppcmapay", "mulaw": "rtppcmupay"}[args.audio]
        launch += f" d.audio_0 ! queue ! {audio} name=pay1 pt=97"
    launch += " )"
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(False)

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role_from_structure(
            Gst.Structure.new_from_string("viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")
        )
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("rtsp_server: cannot listen on port %d" % args.port, file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
