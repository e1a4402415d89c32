// Peer traffic as the tests build it by hand: host packets with their check
// bytes, the 10-byte status reply, envelopes and whole peer messages, and
// ZeroMQ sockets of a test's own in a context of their own.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zmq.h>

#include "support/bytes.h"

// The receiver's Fletcher check bytes, appended so that the whole packet sums to 0.
inline void appendCheckBytes(Bytes& packet)
{
    for (uint8_t c0 = 0;; ++c0) {
        for (int c1 = 0; c1 < 256; ++c1) {
            Bytes candidate = packet;
            candidate.push_back(c0);
            candidate.push_back(static_cast<uint8_t>(c1));
            if (checkBytesHold(candidate.data(), candidate.size())) {
                packet = candidate;
                return;
            }
        }
        if (c0 == 255)
            return;
    }
}

// A packet as the host sends it: header, class, byte 6 and body, check bytes.
inline Bytes hostPacket(uint8_t destination, uint8_t packetClass, uint8_t tag, Bytes body = {0x05, 0xAA, 0xBB})
{
    Bytes packet{0x5A, 0x00, 0x00, tag, static_cast<uint8_t>(1 + body.size() + 2), packetClass};
    packet.insert(packet.end(), body.begin(), body.end());
    appendCheckBytes(packet);
    packet[1] = destination;
    return packet;
}

// The 10-byte status reply: from the unit `source`, to 0, with the tag and status.
inline Bytes statusReply(uint8_t source, uint8_t tag, uint8_t status)
{
    Bytes packet{0x5A, 0x00, source, tag, 0x05, 0xF0, status, 0x00};
    appendCheckBytes(packet);
    return packet;
}

inline Bytes nameField(const std::string& name)
{
    Bytes field(32, 0);
    memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 32));
    return field;
}

inline Bytes envelope(uint8_t kind, size_t messageLength, const std::string& destination, const std::string& source)
{
    Bytes out{'B', 'W', kind, 0, static_cast<uint8_t>(messageLength & 0xFF), static_cast<uint8_t>(messageLength >> 8),
              0, 0};
    Bytes d = nameField(destination), s = nameField(source);
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline Bytes peerMessage(uint8_t kind, const std::string& destination, const std::string& source, const Bytes& packet)
{
    Bytes out = envelope(kind, 72 + packet.size(), destination, source);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

inline std::string nameIn(const Bytes& message, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(message.data() + offset), strnlen(reinterpret_cast<const char*>(message.data() + offset), 32));
}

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
