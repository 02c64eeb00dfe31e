// The serial flasher bridge of kestrelctl run as a process on a test machine, and a plain TCP
// client of it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace kestrel::testing {

// The bridge on the machine's loopback port 0; the first output line is the port it took (with
// --json, the start-up document that names it).
// `options` and `environment` add arguments and NAME=value entries.
class Bridge {
public:
    explicit Bridge(ToolMachine& machine, bool json = false,
                    const std::vector<std::string>& options = {},
                    const std::vector<std::string>& environment = {})
        : tool_(Arguments(machine, json, options), environment) {
        started_ = tool_.WaitForOutput("\n");
        if (started_)
            port_ = static_cast<std::uint16_t>(
                json ? nlohmann::json::parse(tool_.Output()).at("port").get<unsigned>()
                     : std::stoul(tool_.Output()));
    }

    bool Started() const { return started_; }
    std::uint16_t Port() const { return port_; }
    RunningTool& Tool() { return tool_; }

private:
    static std::vector<std::string> Arguments(ToolMachine& machine, bool json,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args{"serprog", "--machine", machine.Machine().Folder().string()};
        if (std::find(options.begin(), options.end(), "--listen") == options.end())
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        args.insert(args.end(), options.begin(), options.end());
        if (json)
            args.push_back("--json");
        return args;
    }

    RunningTool tool_;
    bool started_ = false;
    std::uint16_t port_ = 0;
};

// A blocking TCP client of the bridge.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A bridge that never answers fails the test rather than hanging it.
        const timeval limit = {60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }

    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Exactly n bytes; fewer when the bridge closed the connection first.
    std::vector<std::uint8_t> Receive(std::size_t n) const {
        std::vector<std::uint8_t> bytes(n);
        std::size_t had = 0;
        while (had < n) {
            const ssize_t got = ::recv(fd_, bytes.data() + had, n - had, 0);
            if (got <= 0)
                break;
            had += static_cast<std::size_t>(got);
        }
        bytes.resize(had);
        return bytes;
    }

    std::vector<std::uint8_t> Ask(const std::vector<std::uint8_t>& command,
                                  std::size_t answerLength) const {
        Send(command);
        return Receive(answerLength);
    }

    // Reads until the connection ends: 0 when the bridge closed it in order, else the error
    // (ECONNRESET when it reset it). `received` counts the bytes that came before.
    int ReadToEnd(std::size_t& received) const {
        received = 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got == 0)
                return 0;
            if (got < 0)
                return errno;
            received += static_cast<std::size_t>(got);
        }
    }

    // Sends without waiting until the connection takes no more: a client that never reads.
    void FloodWithoutReading(std::uint8_t opcode) const {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        const std::vector<std::uint8_t> block(65536, opcode);
        while (::send(fd_, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    }

    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

} // namespace kestrel::testing
