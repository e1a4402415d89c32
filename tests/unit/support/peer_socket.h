// ZeroMQ sockets of a test's own, in a context of their own: a peer's
// forwarder asking this unit, or answering it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <zmq.h>

#include "support/bytes.h"

// A test's own ZMQ socket in its own context.
struct RawSocket {
    void* context = zmq_ctx_new();
    void* socket = nullptr;
    uint16_t port = 0;
    explicit RawSocket(int type)
    {
        socket = zmq_socket(context, type);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        int timeout = 2000;
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawSocket()
    {
        zmq_close(socket);
        zmq_ctx_destroy(context);
    }
    void bindAnyPort()
    {
        zmq_bind(socket, "tcp://127.0.0.1:*");
        char endpoint[64] = {};
        size_t size = sizeof endpoint;
        zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
        port = static_cast<uint16_t>(atoi(strrchr(endpoint, ':') + 1));
    }
    void connectTo(uint16_t toPort) { zmq_connect(socket, ("tcp://127.0.0.1:" + std::to_string(toPort)).c_str()); }
    void send(const Bytes& bytes) { zmq_send(socket, bytes.data(), bytes.size(), 0); }
    Bytes receive()
    {
        uint8_t buffer[1024];
        int n = zmq_recv(socket, buffer, sizeof buffer, 0);
        return n < 0 ? Bytes{} : Bytes(buffer, buffer + n);
    }
};

inline bool readable(void* socket, int timeoutMs = 2000)
{
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, timeoutMs) == 1;
}
