// The web server's side of one FastCGI responder request, for tests that
// drive the daemon's front end through a real socket: connect and send the
// whole request first, let the code under test accept and answer it, and
// collect the answer on a thread of the client's own. That thread closes the
// connection as soon as the end of the request arrives, as a web server
// does; the library's closing waits for that.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace fcgi {

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;

inline std::string record(uint8_t type, const std::string& content)
{
    std::string out;
    out += static_cast<char>(1);
    out += static_cast<char>(type);
    out += '\0';
    out += '\1'; // request id 1
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xFF);
    out += '\0'; // no padding
    out += '\0';
    return out + content;
}

inline std::string lengthOf(size_t n)
{
    if (n < 128)
        return std::string(1, static_cast<char>(n));
    std::string out(4, '\0');
    out[0] = static_cast<char>(0x80 | (n >> 24));
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

// A free TCP port on the loopback address, for a listener of the test's own.
inline uint16_t freePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

struct Client {
    int fd = -1;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectTo(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // The request with these parameters; REQUEST_URI is left out when uri is null.
    bool send(const char* uri, std::map<std::string, std::string> params = {})
    {
        if (uri)
            params["REQUEST_URI"] = uri;
        params.emplace("REQUEST_METHOD", "GET");
        std::string encoded;
        for (const auto& [k, v] : params)
            encoded += lengthOf(k.size()) + lengthOf(v.size()) + k + v;
        std::string message = record(kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
        message += record(kParams, encoded) + record(kParams, "") + record(kStdin, "");
        return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    }

    // Starts collecting the answer.
    void listen()
    {
        reader = std::thread([this] {
            std::string out;
            bool complete = receive(out, 5000);
            shutdown(fd, SHUT_RDWR);
            close(fd);
            fd = -1;
            stdoutText = out;
            ended = complete;
            done = true;
        });
    }

    // Whether the answer has come, waiting at most this long for it.
    bool answered(int waitMs = 0)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done;
    }

    // The standard output of the request, once complete; false when the end
    // of the request did not come within five seconds.
    bool wait(std::string& out)
    {
        if (reader.joinable())
            reader.join();
        out = stdoutText;
        return ended;
    }

    ~Client()
    {
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
    }

private:
    std::thread reader;
    std::atomic<bool> done{false};
    bool ended = false;
    std::string stdoutText;

    bool readable(int timeoutMs) const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }

    bool receive(std::string& out, int timeoutMs)
    {
        std::string buffered;
        out.clear();
        for (;;) {
            while (buffered.size() >= 8) {
                auto at = [&](size_t i) { return static_cast<uint8_t>(buffered[i]); };
                size_t length = at(4) * 256u + at(5);
                size_t total = 8 + length + at(6);
                if (buffered.size() < total)
                    break;
                if (at(1) == kStdout)
                    out += buffered.substr(8, length);
                if (at(1) == kEndRequest)
                    return true;
                buffered.erase(0, total);
            }
            if (!readable(timeoutMs))
                return false;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
};

} // namespace fcgi
