// The suites a camera's DTLS takes: a client offering only CBC suites with
// SHA-1 (what OpenSSL's default list still allows) gets no handshake; one
// offering a forward-secret AEAD suite does. Over UDP on loopback, with a
// DTLS client made by hand against the camera's side of the transport.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "IotcFixture.h"
#include "iotc/src/SctpTransport.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Crypto.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace wire = iotc::wire;

namespace {

int Udp(sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    iotc::net::ParseHost("127.0.0.1", 0, addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // LocalPort's result is used as a host-order number elsewhere, so htons puts it back in
    // network order; addr then holds the loopback address and the port the kernel picked for the
    // ephemeral bind.
    addr.sin_port = htons(iotc::net::LocalPort(fd));
    return fd;
}

// One DTLS 1.2 offer and whether the camera should finish a handshake with a client that offers
// nothing else.
struct tagSuiteCase {
    const char* name;
    const char* offered;  // the client's whole cipher list (DTLS 1.2)
    bool handshakes;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const tagSuiteCase& c, std::ostream* os) {
    *os << c.name;
}

class DtlsSuites : public ::testing::TestWithParam<tagSuiteCase> {};

TEST_P(DtlsSuites, CameraTakesOnlyForwardSecretAeadSuites) {
    const tagSuiteCase& c = GetParam();
    sockaddr_in camAddr{}, clientAddr{};
    const int cam = Udp(camAddr);
    const int client = Udp(clientAddr);
    auto key = wire::CDeviceKey::Generate();
    // The camera's side has no socket of its own: every datagram the transport emits is sent from
    // cam to the client's address, and datagrams reach it only through Input from the feed thread.
    auto server = iotc::CSctpTransport::Server(
        [&](const uint8_t* d, size_t n) {
            ::sendto(cam, d, n, 0, reinterpret_cast<const sockaddr*>(&clientAddr), sizeof(clientAddr));
        },
        iotc::CTlsServerContext::Make(*key));
    ASSERT_TRUE(server);
    std::atomic<bool> stop{false};
    // Pumps each datagram arriving on cam into the transport. The 50 ms poll lets the thread see
    // stop soon after it is set near the end.
    std::thread feed([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p{cam, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::recv(cam, buf.data(), buf.size(), 0);
            if (n > 0) server->Input(buf.data(), size_t(n));
        }
    });

    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    // Capped at DTLS 1.2 so that the cipher list below is the whole offer.
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    // Returns 1 only if the list names at least one suite OpenSSL can offer, so a list OpenSSL
    // itself rejects fails here rather than looking like the camera's refusal.
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(ctx, c.offered));
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    SSL* ssl = SSL_new(ctx);
    // Memory BIOs stand between OpenSSL and the socket. An eof return of -1 makes an empty in read
    // as "retry", so SSL_do_handshake reports WANT_READ instead of a closed connection.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    DTLS_set_link_mtu(ssl, 1200);
    SSL_set_connect_state(ssl);
    int result = 0;
    const auto end = iotc::net::After(10000);
    while (iotc::net::Clock::now() < end) {
        result = SSL_do_handshake(ssl);
        char* data = nullptr;
        // Everything OpenSSL queued since the last reset goes out as one datagram, and the reset
        // empties out for the next round.
        const long pending = BIO_get_mem_data(out, &data);
        if (pending > 0)
            ::sendto(client, data, size_t(pending), 0, reinterpret_cast<const sockaddr*>(&camAddr),
                     sizeof(camAddr));
        (void)BIO_reset(out);
        // The loop ends on success or on any failure other than waiting for data. Otherwise the 10
        // s deadline ends it with result still not 1.
        if (result == 1 || SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) break;
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::vector<uint8_t> buf(65536);
        const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n > 0) BIO_write(in, buf.data(), int(n));
    }
    // Empties the error queue a refused handshake leaves on this thread.
    ERR_clear_error();
    EXPECT_EQ(c.handshakes, result == 1) << "handshake result " << result;
    if (result == 1) {
        const std::string suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        // The suite actually negotiated must be an AEAD one, judged by its OpenSSL name.
        EXPECT_TRUE(suite.find("GCM") != std::string::npos || suite.find("CHACHA20") != std::string::npos)
            << suite;
    }
    stop = true;
    feed.join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(cam);
    ::close(client);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, DtlsSuites,
    ::testing::Values(tagSuiteCase{"cbc_sha1_only",
                                   "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
                                   "AES128-SHA:AES256-SHA",
                                   false},
                      tagSuiteCase{"cbc_sha256_only", "ECDHE-ECDSA-AES128-SHA256:AES128-SHA256", false},
                      tagSuiteCase{"aes_gcm", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                      tagSuiteCase{"chacha20", "ECDHE-ECDSA-CHACHA20-POLY1305", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
