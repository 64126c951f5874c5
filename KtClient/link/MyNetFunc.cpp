// UDP sockets and the LAN search.
#include "KtClient/link/MyNetFunc.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "KtClient/core/AppEnv.h"
#include "RbUtility/OutTrace.h"
#include "iotc/ioctrl/IOCtrl.h"

using RbUtility::DebugOutAt;

// SOCK_CLOEXEC keeps the descriptor out of any program started later with exec. When socket()
// fails, m_socket stays negative, and every later call then returns its failure value without
// touching the network.
CUdpSocket::CUdpSocket() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) DebugOutAt(__FILE__, __LINE__, "建立Socket错误！");
}

CUdpSocket::~CUdpSocket() {
    Close();
}

// A second call does nothing, because the descriptor is set to -1 after the first close. That is
// why the destructor may call this again after an owner has already closed the socket.
void CUdpSocket::Close() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

// The port is read back from the kernel, so a socket bound to port 0 reports the port the system
// chose. An unbound or closed socket gives 0.
uint16_t CUdpSocket::LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (m_socket < 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool CUdpSocket::SendPacket(const std::string& address, uint16_t port, const void* data, int length) {
    if (m_socket < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only dotted IPv4 text is accepted. A host name fails here and is logged with EINVAL; no name
    // lookup is made.
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        DebugOutAt(__FILE__, __LINE__, "发送数据失败[%d]", EINVAL);
        return false;
    }
    // MSG_DONTROUTE bypasses the routing table, so the datagram goes only to hosts on a directly
    // attached network.
    if (::sendto(m_socket, data, size_t(length), MSG_DONTROUTE, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) < 0) {
        DebugOutAt(__FILE__, __LINE__, "发送数据失败[%d]", errno);
        return false;
    }
    return true;
}

int CUdpSocket::RecvPacket(std::string& fromAddress, uint16_t& fromPort, void* buffer, int size,
                           int timeoutMs) {
    if (m_socket < 0) return -1;
    // A zero or negative wait becomes 50 ms, so every call is bounded and is never just a poll.
    if (timeoutMs <= 0) timeoutMs = 50;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_socket, &readable);
    // The milliseconds are split into select's seconds and microseconds: 1500 ms gives {1,
    // 500000}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(m_socket + 1, &readable, nullptr, nullptr, &tv);
    if (ready < 0) return -5;
    // -2 means no datagram arrived within the wait. lanSearchThread takes this code as its cue to
    // send the request again.
    if (ready == 0) return -2;
    if (!FD_ISSET(m_socket, &readable)) return -3;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(m_socket, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) {
        DebugOutAt(__FILE__, __LINE__, "接收数据失败[%d]", errno);
        return -4;
    }
    // The zeroed buffer keeps the sender's text terminated even if inet_ntop writes nothing.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    fromAddress = text;
    fromPort = ntohs(from.sin_port);
    return int(n);
}

// The remote address and port are stored before the socket is checked, so they are set even when
// the bind fails.
bool CMultiSocket::Bind(const std::string& localAddress, const std::string& remoteAddress, uint16_t port) {
    m_remoteAddress = remoteAddress;
    m_remotePort = port;
    if (m_socket < 0) return false;
    int on = 1;
    // A failure to reuse the address is only logged; the bind is still tried.
    if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        DebugOutAt(__FILE__, __LINE__, "地址复用失败[%d]", errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // An empty or unparsable local address binds to every interface instead of failing.
    if (localAddress.empty() || ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        DebugOutAt(__FILE__, __LINE__, "绑定本机端口失败[%d]", errno);
        return false;
    }
    if (::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        DebugOutAt(__FILE__, __LINE__, "开启广播失败");
        return false;
    }
    // This caps multicast datagrams from this socket, such as the ONVIF probes, at 8 router hops.
    const unsigned char ttl = 8;
    if (::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        DebugOutAt(__FILE__, __LINE__, "ttl失败[%d]", errno);
        return false;
    }
    return true;
}

void lanSearchThread(const std::string& localAddress, CLanSearchResult* result,
                     const tagLanSearchSettings& settings) {
    CMultiSocket socket;
    std::vector<uint8_t> buffer(5120);
    socket.Bind(localAddress, settings.broadcast, settings.localPort);
    const auto request = ioctrl::SLanSearchRequest::Encode();
    if (!socket.SendPacket(settings.broadcast, settings.cameraPort, request.data(), int(request.size()))) {
        DebugOutAt(__FILE__, __LINE__, "multiSocket.SendPacket() error");
        return;
    }
    // The search window is measured on the steady clock, so changes to the wall clock do not
    // stretch or cut it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.windowMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string from;
        uint16_t fromPort = 0;
        // Each wait is the shorter of the silence interval and the time left, but at least 1 ms.
        // With the defaults of 3000 and 1000, the first wait is 1000 ms, and with 400 ms left it
        // is 400. The floor keeps RecvPacket from turning a zero into its 50 ms default.
        const int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        const int n = socket.RecvPacket(from, fromPort, buffer.data(), int(buffer.size()),
                                        std::max(1, std::min(settings.silenceMs, left)));
        // On silence the request is sent again. Without answers, it therefore goes out about once
        // every silenceMs until the deadline.
        if (n == -2) {
            socket.SendPacket(settings.broadcast, settings.cameraPort, request.data(), int(request.size()));
            continue;
        }
        // Any other failure ends this address's search early: a closed socket, a select error or a
        // receive error.
        if (n <= 0) break;
        const ioctrl::ByteReader reader(buffer.data(), size_t(n));
        // The UID is taken from byte 8 of the datagram. That is also where the record copied below
        // begins, matching the UID at the record's offset 0.
        const std::string uid = reader.Str(8, 33);
        DebugOutAt(__FILE__, __LINE__, "ptMsgDataEx.%s", uid.c_str());
        if (!ioctrl::SLanSearchReply::Matches(buffer.data(), size_t(n))) {
            DebugOutAt(__FILE__, __LINE__, "ptMsgDataEx.%s 忽略1111111111", uid.c_str());
            continue;
        }
        // The lock covers both the lookup and the insert. Two threads on different interfaces that
        // hear the same camera therefore file it only once, and the first to arrive wins.
        RbUtility::Thread::ScopedLocker guard(result->lock);
        if (result->devices.count(uid)) {
            DebugOutAt(__FILE__, __LINE__, "ptMsgDataEx.%s 忽略2222222222222", uid.c_str());
            continue;
        }
        // Value-initialisation zeroes the whole struct. Because strncpy is limited to size-1, the
        // address always stays terminated.
        tagMyP2P_DEVICE_INFO info{};
        std::memcpy(info.record, buffer.data() + 8, sizeof(info.record));
        std::strncpy(info.address, from.c_str(), sizeof(info.address) - 1);
        result->devices.emplace(uid, info);
    }
    socket.Close();
}

std::vector<std::string> GetLocalAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it && out.size() < 20; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
        if (std::string(text) == "127.0.0.1") continue;
        out.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

void RunLanSearch(const std::vector<std::string>& localAddresses, CLanSearchResult* result,
                  const tagLanSearchSettings& settings) {
    struct Job {
        std::string address;
        CLanSearchResult* result;
        const tagLanSearchSettings* settings;
        std::thread thread;
    };
    // An empty list becomes one job with the address "". Bind turns that into a socket on any
    // interface.
    const std::vector<std::string> addresses =
        localAddresses.empty() ? std::vector<std::string>{""} : localAddresses;
    // The vector is sized once, before any thread starts. Each thread holds a pointer to its own
    // element, which must not move while the thread runs.
    std::vector<Job> jobs(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        jobs[i].address = addresses[i];
        jobs[i].result = result;
        jobs[i].settings = &settings;
        // An address whose thread cannot start is not searched; the others still are.
        KtClient::StartThread(
            jobs[i].thread, +[](Job* job) { lanSearchThread(job->address, job->result, *job->settings); },
            &jobs[i]);
    }
    // An onvifPort of 0 leaves this vector empty, so no probe thread is started.
    std::vector<Job> probes(settings.onvifPort ? addresses.size() : 0);
    for (size_t i = 0; i < probes.size(); ++i) {
        probes[i].address = addresses[i];
        probes[i].result = result;
        probes[i].settings = &settings;
        KtClient::StartThread(
            probes[i].thread,
            +[](Job* job) {
                std::map<std::string, tagOnvifDevice> found;
                OnvifProbe(job->address, job->settings->broadcast, job->settings->onvifPort,
                           job->settings->windowMs, found);
                // Each probe fills its own map without the lock and merges it afterwards under the
                // lock. insert keeps the existing entry when two probes find the same service
                // address.
                RbUtility::Thread::ScopedLocker guard(job->result->lock);
                job->result->onvif.insert(found.begin(), found.end());
            },
            &probes[i]);
    }
    // All threads are joined before returning. The settings and the result, which the threads
    // reach by pointer, therefore outlive every use.
    for (auto& job : jobs) {
        if (job.thread.joinable()) job.thread.join();
    }
    for (auto& job : probes) {
        if (job.thread.joinable()) job.thread.join();
    }
}
