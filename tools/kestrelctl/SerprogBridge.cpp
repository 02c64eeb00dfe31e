// `kestrelctl serprog`: the card's flash for flashrom and other serial flasher clients, over
// TCP. One client at a time; each SPI operation is one frame of the update tool's device object.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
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

// A listening socket on the address, or a closed one with the reason in `problem`.
CDescriptor Listen(const ListenAddress& address, std::string& problem) {
    sockaddr_in socketAddress = {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &socketAddress.sin_addr);
    const std::string name = address.host + ":" + std::to_string(address.port);

    CDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

std::uint16_t LocalPort(int socket) {
    sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// Takes a waiting connection; closed when none could be had.
CDescriptor Accept(int listener, sockaddr_in& peer) {
    socklen_t length = sizeof(peer);
    return CDescriptor(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK));
}

enum class ClientEnd { Disconnected, StopRequested };

// One client: its commands go through the session; answers are sent before more bytes are
// taken, so a client that does not read cannot make the bridge pile up answers. Every SPI
// operation is a complete frame, so a client that goes away leaves the interface disabled.
// Clients that connect meanwhile wait in the listen queue for their turn.
ClientEnd ServeClient(int client, int stopFd, CIfDevice& device) {
    serprog::Session session(
        [&device](std::span<const std::uint8_t> send, std::span<std::uint8_t> receive) {
            return device.FlashCommand(send.data(), static_cast<DWORD>(send.size()), receive.data(),
                                       static_cast<DWORD>(receive.size())) != FALSE;
        });
    std::vector<std::uint8_t> pending;
    std::size_t sent = 0;
    std::uint8_t chunk[RECEIVE_CHUNK];
    for (;;) {
        const bool sending = sent < pending.size();
        pollfd fds[2] = {{client, static_cast<short>(sending ? POLLOUT : POLLIN), 0},
                         {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return ClientEnd::Disconnected;
        }
        if (fds[1].revents != 0)
            return ClientEnd::StopRequested;
        if (fds[0].revents == 0)
            continue;
        if (sending) {
            const ssize_t n =
                ::send(client, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ClientEnd::Disconnected;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            continue;
        }
        const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return ClientEnd::Disconnected;
        if (n < 0)
            continue;
        pending.clear();
        sent = 0;
        session.Receive(std::span(chunk, static_cast<std::size_t>(n)), pending);
    }
}

// Takes the updater's mutex for a client and serves it; a client that comes while Plover or
// a flash command runs is turned away.
ClientEnd TakeClient(int listener, int stopFd, CIfDevice& device) {
    sockaddr_in peer = {};
    const CDescriptor client = Accept(listener, peer);
    if (!client.IsOpen())
        return ClientEnd::Disconnected;
    const std::string name = PeerName(peer);
    CUpdaterLock updater;
    if (!updater.TryAcquire()) {
        PrintError("Client " + name + " refused: " + ToUtf8(PloverString(IDS_ALREADY_RUNNING)) +
                   "\n");
        return ClientEnd::Disconnected;
    }
    const int yes = 1;
    ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    Notice("Client " + name + " connected");
    const ClientEnd end = ServeClient(client.Get(), stopFd, device);
    Notice("Client " + name + " disconnected");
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
    std::string portProblem;
    const std::optional<std::uint64_t> number = ParseNumber(port, 0xFFFF, portProblem);
    if (!number || port.starts_with("0x") || port.starts_with("0X")) {
        problem = "'" + std::string(port) + "' is not a port number (0 to 65535)";
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(*number);
    return address;
}

int RunSerprog(const ListenAddress& address) {
    {
        CUpdaterLock updater;
        if (!updater.TryAcquire())
            return Fail(PloverString(IDS_ALREADY_RUNNING));
    }
    CIfDevice device;
    if (device.m_hDevice == INVALID_HANDLE_VALUE)
        return Fail(PloverString(IDS_NO_DEVICE));

    std::string problem;
    const CDescriptor listener = Listen(address, problem);
    if (!listener.IsOpen())
        return Fail(problem);
    const CStopPipe stop;
    if (!stop.IsOpen())
        return Fail(SystemError("Cannot wait for Ctrl+C"));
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
    while (!StopRequested()) {
        pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {stop.ReadEnd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return Fail(SystemError("Cannot wait for clients"));
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) &&
            TakeClient(listener.Get(), stop.ReadEnd(), device) == ClientEnd::StopRequested)
            break;
    }
    return EXIT_OK;
}

} // namespace kestrel::tools
