// Resumption tickets: a client that logged in before gets into a camera that
// is full, ahead of strangers, by the ticket the camera gave it; a ticket of
// another camera, an expired one, one from before a password change, a
// forged or bit-flipped one and a proof made for another session admit
// nobody ahead. The password login still decides who logs in. Sessions are
// driven by hand where bytes are spoiled, by the client SDK (its ticket file)
// where the whole path is the point.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "IotcFixture.h"
#include "common/TestDir.h"
#include "iotc/wire/Crypto.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr char kUid[] = "TICKET-UID";

// One session by hand over TLS to a device, from 127.0.0.1.
struct tagHand {
    explicit tagHand(const iotc::CIotcDevice& device) : dial(DialTls(device.SessionPort())) {}

    // Shows admit (its proof made by the caller for this session) when given,
    // then the connect request; the device's result, 1 for no answer.
    int32_t Connect(const std::function<wire::tagAdmit(const wire::tagDigest& binding)>& admit = {}) {
        if (!dial) return 1;
        if (admit) CFakeDevice::Send(dial->fd, wire::kAdmit, 0, wire::EncodeAdmit(admit(Binding())));
        CFakeDevice::Send(dial->fd, wire::kConnect, 0,
                          wire::EncodeConnect({kUid, wire::RandomArray<wire::kChallengeSize>()}));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        if (Next(h, p) != iotc::net::kOk || h.type != wire::kConnectAck ||
            !wire::DecodeConnectAck(p, h.length, ack))
            return 1;
        return ack.result;
    }
    // The device's answer to a login; with a grant, the ticket that comes with a login taken.
    int32_t Login(const std::string& password, wire::tagTicketGrant* grant = nullptr) {
        const wire::tagLogin login{
            "admin", wire::LoginProof(password, ack.nonce.data(), ack.nonce.size(), Binding(), "admin")};
        CFakeDevice::Send(dial->fd, wire::kLogin, 0, wire::EncodeLogin(login));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagLoginAck a;
        if (Next(h, p) != iotc::net::kOk || h.type != wire::kLoginAck ||
            !wire::DecodeLoginAck(p, h.length, a))
            return 1;
        // A login taken comes with a ticket, right after its answer.
        if (a.result == 0 && (Next(h, p) != iotc::net::kOk || h.type != wire::kTicket ||
                              !wire::DecodeTicketGrant(p, h.length, grant ? *grant : spareGrant)))
            return 1;
        return a.result;
    }
    wire::tagDigest Binding() const { return dial->tunnel->Binding(); }
    iotc::net::EIo Next(wire::tagFrameHeader& h, const uint8_t*& p) {
        for (;;) {
            const auto io = iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1);
            if (io != iotc::net::kOk || h.type != wire::kPing) return io;
        }
    }

    std::unique_ptr<tagTlsDial> dial;
    wire::CFrameDecoder d;
    wire::tagConnectAck ack;
    wire::tagTicketGrant spareGrant;
};

// A ticket of the device, as a client that logged in keeps it.
wire::tagTicketGrant TicketOf(const iotc::CIotcDevice& device, const std::string& password = "secret") {
    tagHand owner(device);
    wire::tagTicketGrant grant{};
    EXPECT_EQ(0, owner.Connect());
    EXPECT_EQ(0, owner.Login(password, &grant));
    return grant;
}

wire::tagAdmit Shown(const wire::tagTicketGrant& grant, const wire::tagDigest& binding) {
    return {grant.ticket, wire::AdmitProof(grant.secret, binding)};
}

struct tagTicketCase {
    const char* name;
    bool admits;
    uint32_t lifetimeSec;
    // Spoils the ticket the owner got, or the device, before the owner comes back.
    std::function<void(iotc::CIotcDevice& device, wire::tagTicketGrant& grant)> spoil;
    // How the owner shows it; default: the ticket with its proof for this session.
    std::function<wire::tagAdmit(const wire::tagTicketGrant& grant, const wire::tagDigest& binding)> show;
};

void PrintTo(const tagTicketCase& c, std::ostream* os) {
    *os << c.name;
}

std::function<void(iotc::CIotcDevice&, wire::tagTicketGrant&)> FlipBit(size_t at) {
    return [at](iotc::CIotcDevice&, wire::tagTicketGrant& g) { g.ticket[at] ^= 0x10; };
}

class TicketAdmission : public ::testing::TestWithParam<tagTicketCase> {};

// A camera with one place, held by a user who logged in: only an owner with a
// valid ticket still gets in (into the place kept for owners).
TEST_P(TicketAdmission, OnlyAValidTicketGetsIntoAFullCamera) {
    const tagTicketCase& c = GetParam();
    auto cfg = DeviceConfig(kUid, 0);
    cfg.maxClients = 1;
    cfg.ownerSlots = 1;
    cfg.ticketLifetimeSec = c.lifetimeSec;
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());

    wire::tagTicketGrant grant = TicketOf(device);
    if (c.spoil) c.spoil(device, grant);
    tagHand holder(device);
    ASSERT_EQ(0, holder.Connect());
    ASSERT_EQ(0, holder.Login(c.name == std::string("before_password_change") ? "changed" : "secret"));

    tagHand stranger(device);
    EXPECT_EQ(IOTC_ER_DEVICE_BUSY, stranger.Connect()) << "the camera is full for strangers";

    tagHand owner(device);
    const int32_t result = owner.Connect([&](const wire::tagDigest& binding) {
        return c.show ? c.show(grant, binding) : Shown(grant, binding);
    });
    if (!c.admits) {
        EXPECT_EQ(IOTC_ER_DEVICE_BUSY, result);
        return;
    }
    ASSERT_EQ(0, result);
    // Admission only: the password still decides the login.
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, owner.Login("wrong"));
    EXPECT_EQ(0, owner.Login("secret"));
    // The owners' place is taken now; a second owner waits like anyone.
    tagHand second(device);
    EXPECT_EQ(IOTC_ER_DEVICE_BUSY, second.Connect([&](const wire::tagDigest& b) { return Shown(grant, b); }));
}

const uint32_t kMonth = 30 * 86400;

INSTANTIATE_TEST_SUITE_P(
    Tickets, TicketAdmission,
    ::testing::Values(
        tagTicketCase{"valid", true, kMonth, {}, {}},
        tagTicketCase{"no_ticket",
                      false,
                      kMonth,
                      {},
                      [](const wire::tagTicketGrant&, const wire::tagDigest& b) {
                          return wire::tagAdmit{{}, wire::AdmitProof({}, b)};
                      }},
        tagTicketCase{"another_camera",
                      false,
                      kMonth,
                      [](iotc::CIotcDevice&, wire::tagTicketGrant& g) {
                          // The same UID and account on another camera (its own ticket key).
                          iotc::CIotcDevice other(DeviceConfig(kUid, 0), nullptr);
                          ASSERT_EQ(0, other.Start());
                          g = TicketOf(other);
                      },
                      {}},
        tagTicketCase{"expired",
                      false,
                      1,
                      [](iotc::CIotcDevice&, wire::tagTicketGrant&) {
                          // Issued now with one second to live: past it after the next whole second.
                          const std::time_t issued = std::time(nullptr);
                          ASSERT_TRUE(WaitFor([&] { return std::time(nullptr) >= issued + 2; }, 5s));
                      },
                      {}},
        tagTicketCase{"before_password_change",
                      false,
                      kMonth,
                      [](iotc::CIotcDevice& d, wire::tagTicketGrant&) { d.SetAccount("admin", "changed"); },
                      {}},
        tagTicketCase{"flipped_version", false, kMonth, FlipBit(0), {}},
        tagTicketCase{"flipped_iv", false, kMonth, FlipBit(5), {}},
        tagTicketCase{"flipped_sealed", false, kMonth, FlipBit(20), {}},
        tagTicketCase{"flipped_tag", false, kMonth, FlipBit(wire::kTicketSize - 1), {}},
        tagTicketCase{"proof_of_another_session",
                      false,
                      kMonth,
                      {},
                      [](const wire::tagTicketGrant& g, const wire::tagDigest&) {
                          // A proof seen elsewhere (a binding not this session's).
                          return Shown(g, wire::RandomArray<wire::kDigestSize>());
                      }},
        tagTicketCase{"guessed_secret",
                      false,
                      kMonth,
                      {},
                      [](const wire::tagTicketGrant& g, const wire::tagDigest& b) {
                          return Shown({g.ticket, wire::RandomArray<wire::kDigestSize>()}, b);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same over the client SDK: the first login leaves a ticket in the
// program's ticket file (0600), and a later run of the program, reading that
// file, gets into the full camera; without the file it is refused.
TEST(TicketFile, AClientThatLoggedInBeforeGetsIntoAFullCamera) {
    TestDir dir;
    const std::string file = dir.Path() + "/tickets";
    const uint16_t lan = FreeUdpPort();
    auto cfg = DeviceConfig(kUid, lan);
    cfg.maxClients = 1;
    cfg.ownerSlots = 1;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    auto run = [&](const std::string& tickets) {
        EXPECT_EQ(0, IOTC_Setup_Ticket_File(tickets.c_str()));
        CClient client({{}, lan});
        const int sid = CClient::Connect(kUid);
        const int av = sid >= 0 ? CClient::Login(sid) : sid;
        // The ticket comes right after the login's answer.
        if (av >= 0) WaitFor([&] { return std::ifstream(tickets).good(); });
        if (sid >= 0) IOTC_Session_Close(sid);
        return av >= 0 ? 0 : av;
    };
    ASSERT_EQ(0, run(file));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::ifstream in(file);
    std::string uid, ticket, secret;
    ASSERT_TRUE(in >> uid >> ticket >> secret);
    EXPECT_EQ(kUid, uid);

    ASSERT_TRUE(WaitFor([&] { return device.Clients().empty(); }));
    tagHand holder(device);
    ASSERT_EQ(0, holder.Connect());
    ASSERT_EQ(0, holder.Login("secret"));
    EXPECT_EQ(IOTC_ER_DEVICE_BUSY, run(dir.Path() + "/none"));
    EXPECT_EQ(0, run(file));
    EXPECT_EQ(0, IOTC_Setup_Ticket_File(nullptr));
}

}  // namespace
