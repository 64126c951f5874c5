// The ONVIF calls as ktcam answers them, one SOAP request at a time: the time
// of day for anyone, everything else only for the camera's login (a digest
// created within five minutes, or the password itself), nothing read from
// outside the request (no entities, no network), PTZ moves and presets handed
// to the camera, and a clear fault for the rest.
#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <vector>

#include "camera/OnvifService.h"

namespace {

using ktcam::COnvifService;

constexpr int64_t kNow = 1796000000;  // the camera's clock in these cases

std::string Utc(int64_t t) {
    char text[32];
    const std::time_t at = std::time_t(t);
    std::tm tm{};
    gmtime_r(&at, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A UsernameToken as ONVIF clients make it: Base64(SHA-1(nonce + created + password)).
std::string Security(const std::string& user, const std::string& password, int64_t created,
                     bool digest = true) {
    // The digest covers the raw nonce bytes, while the Nonce element carries their Base64, so the
    // service has to decode Nonce before it hashes it with Created and the password.
    const std::string nonce = "0123456789abcdef";
    const std::string when = Utc(created);
    std::string text = password;
    // With digest false the Password element holds the password itself, typed PasswordText, which
    // is the second way the camera's login is accepted.
    if (digest) {
        const std::string input = nonce + when + password;
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // SHA-1 fills 20 of the EVP_MAX_MD_SIZE bytes and stores that count in size, so the Base64
        // text that follows is 28 characters long.
        EVP_Digest(input.data(), input.size(), sum, &size, EVP_sha1(), nullptr);
        // g_base64_encode returns memory allocated by GLib, so it is copied into a std::string
        // before g_free releases it, as is done again for nonce64.
        gchar* b64 = g_base64_encode(sum, size);
        text = b64;
        g_free(b64);
    }
    gchar* nonce64 = g_base64_encode(reinterpret_cast<const guchar*>(nonce.data()), nonce.size());
    const std::string out =
        "<Security "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
        "<UsernameToken><Username>" +
        user +
        "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-username-token-profile-1.0#" +
        (digest ? "PasswordDigest" : "PasswordText") + "\">" + text + "</Password><Nonce>" + nonce64 +
        "</Nonce><Created>" + when + "</Created></UsernameToken></Security>";
    g_free(nonce64);
    return out;
}

// The doctype goes between the XML declaration and the envelope so that a request can declare
// entities; header and body are pasted in as raw markup.
std::string Request(const std::string& header, const std::string& body, const std::string& doctype = "") {
    return "<?xml version=\"1.0\"?>" + doctype +
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" + header +
           "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

struct Camera {
    COnvifService::tagCamera c;
    std::vector<std::vector<double>> moves;
    std::vector<std::pair<bool, int>> presetCalls;
    std::vector<int> kept = {3};
    Camera() {
        c.uid = "ONVIFUNIT1";
        // The only credentials that Answer is expected to accept; every other user or password in
        // the tests must get 401.
        c.login = [](std::string& u, std::string& p) {
            u = "admin";
            p = "s3cret";
        };
        c.identity = [](std::string& m, std::string& f, std::string& v) {
            // The model holds angle brackets so that the test can check the service escapes them
            // in its reply.
            m = "KT<C720>";
            f = "1";
            v = "HNRW";
        };
        c.view = [] { return ktcam::tagPtzView{}; };
        // These lambdas capture this, so a Camera must stay where it was built: a copy would keep
        // writing into the original's vectors.
        c.move = [this](double p, double t, double z) { moves.push_back({p, t, z}); };
        c.preset = [this](bool set, int point) {
            presetCalls.push_back({set, point});
            if (set) kept.push_back(point);
        };
        c.presets = [this] { return kept; };
        // Index 0 is the main stream and index 1 the sub stream; GetProfiles is checked for the
        // sub stream's width of 640.
        c.width[0] = 1280;
        c.height[0] = 720;
        c.width[1] = 640;
        c.height[1] = 360;
    }
    // The host string and port 8554 passed to Answer are what the stream URI is built from; the
    // call returns an HTTP status and fills reply.
    int Ask(const std::string& body, std::string& reply) {
        return COnvifService::Answer(c, "127.0.0.1:8080", 8554, body, kNow, reply);
    }
};

TEST(Onvif, OnlyTheCamerasLoginGetsMoreThanTheTimeOfDay) {
    Camera cam;
    std::string reply;
    // GetSystemDateAndTime is the one call that succeeds with an empty header.
    EXPECT_EQ(cam.Ask(Request("", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
                      reply),
              200);
    EXPECT_NE(reply.find("<tt:Year>"), std::string::npos);

    const std::string profiles = "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>";
    struct Case {
        const char* what;
        std::string header;
        int status;
    };
    const Case cases[] = {
        {"no login", "", 401},
        {"digest of the login", Security("admin", "s3cret", kNow), 200},
        {"digest made a minute ago", Security("admin", "s3cret", kNow - 60), 200},
        {"the password as text", Security("admin", "s3cret", kNow, false), 200},
        {"wrong password", Security("admin", "s3cre", kNow), 401},
        {"wrong password as text", Security("admin", "wrong!", kNow, false), 401},
        {"another user", Security("root", "s3cret", kNow), 401},
        {"digest made ten minutes ago", Security("admin", "s3cret", kNow - 600), 401},
        {"digest made in the future", Security("admin", "s3cret", kNow + 600), 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cam.Ask(Request(c.header, profiles), reply), c.status);
        if (c.status == 200) {
            EXPECT_NE(reply.find("<trt:Profiles token=\"main\""), std::string::npos);
            EXPECT_NE(reply.find("<tt:Width>640</tt:Width>"), std::string::npos);
        } else {
            // A refused request must carry NotAuthorized and leak no profile data.
            EXPECT_NE(reply.find("NotAuthorized"), std::string::npos);
            EXPECT_EQ(reply.find("Profiles"), std::string::npos);
        }
    }
}

TEST(Onvif, StreamAddressesPtzAndPresetsReachTheCamera) {
    Camera cam;
    const std::string login = Security("admin", "s3cret", kNow);
    std::string reply;
    ASSERT_EQ(cam.Ask(Request(login,
                              "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup/>"
                              "<ProfileToken>sub</ProfileToken></GetStreamUri>"),
                      reply),
              200);
    // The expected URI is the host from Ask, RTSP port 8554, the uid and then the profile token.
    EXPECT_NE(reply.find("<tt:Uri>rtsp://127.0.0.1:8554/ONVIFUNIT1/sub</tt:Uri>"), std::string::npos)
        << reply;
    // A profile token other than main or sub is answered with 400.
    EXPECT_EQ(
        cam.Ask(Request(login,
                        "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>other"
                        "</ProfileToken></GetStreamUri>"),
                reply),
        400);

    ASSERT_EQ(
        cam.Ask(
            Request(login,
                    "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>main"
                    "</ProfileToken><Velocity><PanTilt x=\"0.5\" y=\"-0.25\" xmlns=\"http://www.onvif.org/"
                    "ver10/schema\"/><Zoom x=\"1\" xmlns=\"http://www.onvif.org/ver10/schema\"/></Velocity>"
                    "</ContinuousMove>"),
            reply),
        200);
    ASSERT_EQ(cam.Ask(Request(login, "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"/>"), reply), 200);
    // Stop reaches the camera as a second move call, made with all velocities zero.
    ASSERT_EQ(cam.moves.size(), 2u);
    EXPECT_EQ(cam.moves[0], (std::vector<double>{0.5, -0.25, 1.0}));
    EXPECT_EQ(cam.moves[1], (std::vector<double>{0, 0, 0}));

    // A new preset takes the first free number; an unknown one cannot be called.
    ASSERT_EQ(cam.Ask(Request(login,
                              "<SetPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>main"
                              "</ProfileToken></SetPreset>"),
                      reply),
              200);
    EXPECT_NE(reply.find("<tptz:PresetToken>1</tptz:PresetToken>"), std::string::npos);
    EXPECT_EQ(cam.Ask(Request(login,
                              "<GotoPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><PresetToken>7"
                              "</PresetToken></GotoPreset>"),
                      reply),
              400);
    ASSERT_EQ(cam.Ask(Request(login,
                              "<GotoPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><PresetToken>3"
                              "</PresetToken></GotoPreset>"),
                      reply),
              200);
    // Only the SetPreset of 1 and the GotoPreset of 3 reach the callback; the refused GotoPreset
    // of 7 never calls it.
    EXPECT_EQ(cam.presetCalls, (std::vector<std::pair<bool, int>>{{true, 1}, {false, 3}}));

    // What the camera names is escaped.
    ASSERT_EQ(
        cam.Ask(Request(login, "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
                reply),
        200);
    EXPECT_NE(reply.find("<tds:Model>KT&lt;C720&gt;</tds:Model>"), std::string::npos);
}

TEST(Onvif, HostileRequestsGetAFaultAndNothingFromOutside) {
    Camera cam;
    const std::string login = Security("admin", "s3cret", kNow);
    std::string reply;
    // An external entity is neither fetched nor expanded.
    const std::string doctype = "<!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
    // The body refers to an external entity; the request must get 400, and the reply must contain
    // none of the named file's text.
    EXPECT_EQ(
        cam.Ask(Request(login,
                        "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><ProfileToken>&x;"
                        "</ProfileToken></GetStreamUri>",
                        doctype),
                reply),
        400);
    EXPECT_EQ(reply.find("root:"), std::string::npos);
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // Every case, even one that is not XML, still expects a SOAP envelope in the reply.
    const Case cases[] = {
        {"not XML", "GET / HTTP/1.1", 400},
        {"empty", "", 400},
        {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", 400},
        {"an unknown call", Request(login, "<Reboot xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"),
         400},
        {"a move without numbers",
         Request(login,
                 "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><Velocity><PanTilt x=\"nan\" "
                 "y=\"abc\"/></Velocity></ContinuousMove>"),
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cam.Ask(c.body, reply), c.status);
        EXPECT_NE(reply.find("s:Envelope"), std::string::npos);
    }
    // The move with nan and abc returns 200, and the last recorded move is all zeros, so numbers
    // the service cannot read become 0.
    ASSERT_FALSE(cam.moves.empty());
    EXPECT_EQ(cam.moves.back(), (std::vector<double>{0, 0, 0})) << "numbers it cannot read move nothing";
}

}  // namespace
