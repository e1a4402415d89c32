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

#include <gtest/gtest.h>

#include "support/codec.h"
#include "web/web_front.h"

namespace fcgi {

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

// The daemon's web front end set up to listen on a free loopback port: the
// port, or 0 when the set-up failed; printed gets what the set-up printed.
inline uint16_t frontEndOnFreePort(std::string& printed)
{
    uint16_t port = freePort();
    std::string path = "127.0.0.1:" + std::to_string(port);
    testing::internal::CaptureStdout();
    bool listening = port != 0 && webInit(path.c_str());
    printed = testing::internal::GetCapturedStdout();
    return listening ? port : 0;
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
        std::string message = codec::fcgiRequest(params);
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
            if (codec::fcgiTakeRecords(buffered, out))
                return true;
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
