// `kestrelctl serprog`: the card's flash for flashrom and other serial flasher clients, over
// TCP. One client at a time; each SPI operation is one frame of the update tool's device object.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <IfDevice.h>

#include "../../update/resource.h"
#include "Commands.h"
#include "Console.h"
#include "JsonOutput.h"
#include "SerprogSession.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

// Bytes taken from the client at a time; their answers are sent before more are taken.
constexpr std::size_t RECEIVE_CHUNK = 4096;

// Owns a file descriptor.
class CDescriptor {
public:
    explicit CDescriptor(int fd = -1) : m_fd(fd) {}
    ~CDescriptor() { Close(); }
    CDescriptor(CDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CDescriptor& operator=(CDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }

private:
    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd;
};

std::string SystemError(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string PeerName(const sockaddr_in& peer) {
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Notices about clients: on standard error, and only on a terminal.
void Notice(const std::string& text) {
    if (::isatty(STDERR_FILENO))
        PrintError(text + "\n");
}

// Readable once a stop signal came: the stop handler writes a byte into it. The handler is
// removed before the pipe closes.
class CStopPipe {
public:
    CStopPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_read = CDescriptor(fds[0]);
        m_write = CDescriptor(fds[1]);
        SetStopHandler([writeEnd = fds[1]] {
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
        });
    }
    ~CStopPipe() { SetStopHandler({}); }
    CStopPipe(const CStopPipe&) = delete;
    CStopPipe& operator=(const CStopPipe&) = delete;

    bool IsOpen() const { return m_read.IsOpen(); }
    int ReadEnd() const { return m_read.Get(); }

private:
    CDescriptor m_read;
    CDescriptor m_write;
};

// A listening socket on the address, or a closed one with the reason in `problem`. Clients are
// taken without blocking, so that a client that left the queue cannot hold the bridge.
CDescriptor Listen(const ListenAddress& address, std::string& problem) {
    sockaddr_in socketAddress = {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &socketAddress.sin_addr);
    const std::string name = address.host + ":" + std::to_string(address.port);

    CDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int yes = 1;
    if (!listener.IsOpen() ||
        ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
        ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&socketAddress),
               sizeof(socketAddress)) != 0 ||
        ::listen(listener.Get(), 4) != 0) {
        problem = SystemError("Cannot listen on " + name);
        return CDescriptor();
    }
    return listener;
}

// Whether the address is the broadcast address of one of this host's networks.
bool IsLocalBroadcast(const in_addr& address) {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
        found = (entry->ifa_flags & IFF_BROADCAST) != 0 && broadcast != nullptr &&
                entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                broadcast->sin_addr.s_addr == address.s_addr;
    }
    ::freeifaddrs(interfaces);
    return found;
}

std::uint16_t LocalPort(int socket) {
    sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// Takes a waiting connection; closed when none could be had (errno says why).
CDescriptor Accept(int listener, sockaddr_in& peer) {
    socklen_t length = sizeof(peer);
    return CDescriptor(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// Failures of accept that concern only the connection it was taking (it left, or its network
// failed): the next one is taken at once. Any other failure (no descriptor or memory left)
// would fail again at once, so the bridge waits before it tries again.
bool ConcernsOnlyThatConnection(int error) {
    switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// The wait before accept is tried again: 10 ms, doubled after every failure up to 1 s.
constexpr std::chrono::milliseconds FIRST_ACCEPT_RETRY{10};
constexpr std::chrono::milliseconds LAST_ACCEPT_RETRY{1000};

std::chrono::milliseconds NextAcceptRetry(std::chrono::milliseconds retry) {
    return retry.count() == 0 ? FIRST_ACCEPT_RETRY : std::min(2 * retry, LAST_ACCEPT_RETRY);
}

// Whether the stop pipe shows a stop request within `timeout` (-1: without a limit).
bool WaitForStop(int stopFd, int timeoutMs) {
    pollfd fd = {stopFd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

// Test hook: with KESTREL_SERPROG_PAUSE=<n> the bridge says on standard error when a client's
// n-th SPI operation has run and waits there for a stop request, so that a test knows what ran
// before the stop.
std::optional<std::uint64_t> PauseAfterOperation() {
    const char* text = std::getenv("KESTREL_SERPROG_PAUSE");
    std::string problem;
    return text != nullptr ? ParseNumber(text, UINT32_MAX, problem) : std::nullopt;
}

enum class ClientEnd { Disconnected, Idle, StopRequested };

// One client: its commands go through the session one SPI operation at a time; each answer is
// sent before the next operation runs, and a stop request is looked at in between, so Ctrl+C
// waits for one operation at most, however many a client sends at once. A client that does
// not read cannot make the bridge pile up answers; one that sends nothing and reads nothing
// for the idle limit is dropped. Every SPI operation is a complete frame, so a client that goes
// away leaves the interface disabled. Clients that connect meanwhile wait in the listen queue.
class CClient {
public:
    CClient(int fd, CIfDevice& device, std::chrono::milliseconds idleLimit, int stopFd)
        : m_fd(fd), m_idleLimit(idleLimit), m_stopFd(stopFd), m_pauseAfter(PauseAfterOperation()),
          m_session([this, &device](std::span<const std::uint8_t> send,
                                    std::span<std::uint8_t> receive) {
              const bool done =
                  device.FlashCommand(send.data(), static_cast<DWORD>(send.size()), receive.data(),
                                      static_cast<DWORD>(receive.size())) != FALSE;
              PauseForTest();
              return done;
          }) {}
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    ClientEnd Serve() {
        std::uint8_t chunk[RECEIVE_CHUNK];
        std::span<const std::uint8_t> untaken;
        m_lastProgress = Clock::now();
        for (;;) {
            if (m_sent < m_answer.size()) {
                if (const std::optional<ClientEnd> end = WaitForClient(POLLOUT))
                    return *end;
                const ssize_t n =
                    ::send(m_fd, m_answer.data() + m_sent, m_answer.size() - m_sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return ClientEnd::Disconnected;
                Progress(n);
                m_sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            } else if (!untaken.empty()) {
                if (StopRequested())
                    return ClientEnd::StopRequested;
                m_answer.clear();
                m_sent = 0;
                untaken = untaken.subspan(m_session.ReceiveUpToOperation(untaken, m_answer));
                // The time the operation took is the bridge's, not the client's idleness.
                m_lastProgress = Clock::now();
            } else {
                if (const std::optional<ClientEnd> end = WaitForClient(POLLIN))
                    return *end;
                const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return ClientEnd::Disconnected;
                Progress(n);
                untaken = std::span(chunk, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
        }
    }

    // What the idle client was waiting for, for the message that drops it.
    std::string IdleText() const {
        const std::string time = std::to_string(m_idleLimit.count() / 1000) + " s";
        return m_sent < m_answer.size() ? "it read none of its answers for " + time
                                        : "it sent nothing for " + time;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Waits until the client is ready for `events`; the end of the client otherwise. A client
    // that is ready is served even when the bridge itself came late.
    std::optional<ClientEnd> WaitForClient(short events) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                m_lastProgress + m_idleLimit - Clock::now());
            pollfd fds[2] = {{m_fd, events, 0}, {m_stopFd, POLLIN, 0}};
            const int ready =
                ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno != EINTR)
                return ClientEnd::Disconnected;
            if (ready > 0 && fds[1].revents != 0)
                return ClientEnd::StopRequested;
            if (ready > 0 && fds[0].revents != 0)
                return std::nullopt;
            if (ready == 0 && left.count() <= 0)
                return ClientEnd::Idle;
        }
    }

    void Progress(ssize_t bytes) {
        if (bytes > 0)
            m_lastProgress = Clock::now();
    }

    void PauseForTest() {
        if (!m_pauseAfter || ++m_operations != *m_pauseAfter)
            return;
        PrintError("kestrelctl: paused after SPI operation " + std::to_string(m_operations) + "\n");
        WaitForStop(m_stopFd, -1);
    }

    const int m_fd;
    const std::chrono::milliseconds m_idleLimit;
    const int m_stopFd;
    const std::optional<std::uint64_t> m_pauseAfter;
    std::uint64_t m_operations = 0;
    serprog::Session m_session;
    std::vector<std::uint8_t> m_answer; // of the last commands taken
    std::size_t m_sent = 0;             // bytes of m_answer sent
    Clock::time_point m_lastProgress;
};

// Ends the connection with a reset rather than an orderly close: a client that waits for
// answers sees an error at once instead of waiting for bytes that will not come.
void ResetOnClose(int fd) {
    const linger reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

// A client may leave with the write-enable latch set; the next program that uses the flash
// must not find it so.
void ClearWriteEnable(CIfDevice& device, const std::string& name) {
    const BYTE bCommand = FLASH_WRDI;
    if (!device.FlashCommand(&bCommand, 1, nullptr, 0))
        PrintError(WithLastError("After client " + name +
                                 ": the flash's write-enable latch could not be cleared.") +
                   "\n");
}

// Takes the updater's mutex for a client and serves it; a client that comes while Plover or
// a flash command runs is turned away, and so is one for which the mutex cannot be had.
ClientEnd TakeClient(CDescriptor client, const std::string& name, CIfDevice& device,
                     const SerprogOptions& options, int stopFd) {
    CUpdaterLock updater;
    if (!updater.TryAcquire()) {
        PrintError("Client " + name + " refused: " + updater.Problem() + "\n");
        return ClientEnd::Disconnected;
    }
    const int yes = 1;
    ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    Notice("Client " + name + " connected");
    CClient session(client.Get(), device, std::chrono::seconds(options.idleTimeoutSeconds), stopFd);
    const ClientEnd end = session.Serve();
    if (end != ClientEnd::Disconnected)
        ResetOnClose(client.Get());
    client = CDescriptor();
    if (end == ClientEnd::Idle)
        PrintError("Client " + name + " dropped: " + session.IdleText() + ".\n");
    else
        Notice("Client " + name + " disconnected");
    ClearWriteEnable(device, name);
    return end;
}

} // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& problem) {
    ListenAddress address;
    std::string_view port = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        address.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    in_addr parsed = {};
    if (::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) {
        problem = "'" + address.host + "' is not an IPv4 address (e.g. 127.0.0.1)";
        return std::nullopt;
    }
    if (parsed.s_addr == htonl(INADDR_BROADCAST) || IN_MULTICAST(ntohl(parsed.s_addr))) {
        problem = "'" + address.host + "' is a broadcast or multicast address: clients connect " +
                  "to one host's own address (e.g. 127.0.0.1)";
        return std::nullopt;
    }
    std::string portProblem;
    const std::optional<std::uint64_t> number = ParseNumber(port, 0xFFFF, portProblem);
    if (!number || port.starts_with("0x") || port.starts_with("0X")) {
        problem = "'" + std::string(port) + "' is not a port number (0 to 65535)";
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(*number);
    return address;
}

int RunSerprog(const SerprogOptions& options) {
    const ListenAddress& address = options.address;
    {
        CUpdaterLock updater;
        if (!updater.TryAcquire())
            return Fail(updater.Problem());
    }
    CIfDevice device;
    if (device.m_hDevice == INVALID_HANDLE_VALUE)
        return Fail(PloverString(IDS_NO_DEVICE));

    in_addr host = {};
    ::inet_pton(AF_INET, address.host.c_str(), &host);
    if (IsLocalBroadcast(host))
        return Fail("Cannot listen on " + address.host + ": the broadcast address of a network " +
                    "of this host");
    std::string problem;
    const CDescriptor listener = Listen(address, problem);
    if (!listener.IsOpen())
        return Fail(problem);
    const CStopPipe stop;
    if (!stop.IsOpen())
        return Fail(SystemError("Cannot wait for Ctrl+C"));
    if (host.s_addr == htonl(INADDR_ANY))
        PrintError(std::string_view("Listening on every address of this host (" + address.host +
                                    "): anyone who can reach it over the network may read and " +
                                    "write the flash.\n"));
    // The first line tells scripts which port was taken (port 0 picks a free one).
    const unsigned port = LocalPort(listener.Get());
    if (JsonMode()) {
        Json& document = JsonDocument();
        document["address"] = address.host;
        document["port"] = port;
        PrintJsonStartupDocument();
    } else {
        std::printf("%u\n", port);
        std::fflush(stdout);
    }

    // A signal that came before the handler was installed left only the flag.
    std::chrono::milliseconds retry{0}; // the wait before the next accept, while one is due
    bool failing = false;               // since the last accept that failed for lack of means
    while (!StopRequested()) {
        if (retry.count() > 0) {
            if (WaitForStop(stop.ReadEnd(), static_cast<int>(retry.count())))
                break;
        } else {
            pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stop.ReadEnd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return Fail(SystemError("Cannot wait for clients"));
            if (fds[1].revents != 0)
                break;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
        }
        sockaddr_in peer = {};
        CDescriptor client = Accept(listener.Get(), peer);
        if (!client.IsOpen()) {
            const int error = errno;
            if (ConcernsOnlyThatConnection(error)) {
                retry = std::chrono::milliseconds(0);
                continue;
            }
            retry = NextAcceptRetry(retry);
            failing = true;
            PrintError("Cannot take a client: " + std::string(std::strerror(error)) +
                       "; trying again in " + std::to_string(retry.count()) + " ms\n");
            continue;
        }
        if (failing)
            PrintError(std::string_view("Taking clients again.\n"));
        failing = false;
        retry = std::chrono::milliseconds(0);
        if (TakeClient(std::move(client), PeerName(peer), device, options, stop.ReadEnd()) ==
            ClientEnd::StopRequested)
            break;
    }
    return EXIT_OK;
}

} // namespace kestrel::tools
