#include "peer/zmq_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <zmq.h>

#include "log/log_channel.h"
#include "platform/heap.h"
#include "platform/text_copy.h"

namespace {

// A row's request socket and the address it is connected to.
struct ZmqClient {
    void* socket;
    uint32_t address;
    uint32_t opening; // which client opening made it; 0 while none
};

struct PeerTransport {
    void* context;
    void* server;
    char endpoint[64];
    char portText[16];
    // Where the server socket is bound, so that a renewed one binds there again.
    char serverEndpoint[64];
    ZmqClient clients[kZmqClientRows];
    // Client sockets opened so far: each opening's own number.
    uint32_t clientOpenings;
    // How many times a server socket has been bound: tells a renewed socket
    // from the one it replaced even at the same address.
    uint32_t serverBindings;
    // The failure last logged while renewing (its step and error), so that
    // the attempts once a second repeat no line; 0 once bound again.
    uint32_t renewalFailure;
    ZmqKeepalive keepalive;
    // The server socket's listener was taken away for want of descriptors.
    bool listenerStopped;
    // Seconds until the memory of closed client sockets is given back; 0
    // while none was closed since the last time.
    uint32_t tidyIn;
};

// libzmq's own threads free a closed socket's pipes and buffers a moment
// after zmq_close; a second later they are done, and closings that follow
// one another put it off again.
constexpr uint32_t kTidyAfterSeconds = 2;

PeerTransport freshTransport()
{
    PeerTransport t{};
    textCopy(t.portText, sizeof t.portText, kZmqPortText);
    t.keepalive = kZmqKeepalive;
    return t;
}

PeerTransport transport = freshTransport();

enum RenewalStep : uint32_t { RenewalCreate = 1, RenewalBind = 2 };

const char* zmqError() { return zmq_strerror(zmq_errno()); }

void formatEndpoint(uint32_t address)
{
    snprintf(transport.endpoint, sizeof transport.endpoint, "tcp://%lu.%lu.%lu.%lu:%s",
             static_cast<unsigned long>(address >> 24), static_cast<unsigned long>((address >> 16) & 0xFF),
             static_cast<unsigned long>((address >> 8) & 0xFF), static_cast<unsigned long>(address & 0xFF),
             transport.portText);
}

// Every socket carries TCP: each gets keepalive before it binds or connects.
void setKeepalive(void* socket)
{
    const ZmqKeepalive& k = transport.keepalive;
    int on = 1;
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE, &on, sizeof on);
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_IDLE, &k.idleSeconds, sizeof k.idleSeconds);
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_INTVL, &k.intervalSeconds, sizeof k.intervalSeconds);
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_CNT, &k.count, sizeof k.count);
    // Keepalive probes only a connection with nothing unacknowledged. One
    // whose far end vanished while an answer was on its way (or whose last
    // ACK was lost) is retransmitted instead, for tcp_retries2: about 15
    // minutes. The same bound as keepalive's ends it (TCP_USER_TIMEOUT).
    int64_t giveUpMs = (int64_t{k.idleSeconds} + int64_t{k.intervalSeconds} * k.count) * 1000;
    int maxRetransmitMs = giveUpMs > INT32_MAX ? INT32_MAX : static_cast<int>(giveUpMs);
    zmq_setsockopt(socket, ZMQ_TCP_MAXRT, &maxRetransmitMs, sizeof maxRetransmitMs);
}

bool isClientRow(int32_t row) { return row >= 0 && row < kZmqClientRows; }

void* clientSocketOf(int32_t row) { return isClientRow(row) ? transport.clients[row].socket : nullptr; }

// Makes the reply socket and binds it, with the lines of the start-up.
void* bindServer()
{
    ioNoteSocketUse();
    transport.server = zmq_socket(transport.context, ZMQ_REP);
    if (transport.server == nullptr) {
        logLine('r', "Can't create the ZMQ server socket: %s\n", zmqError());
        return nullptr;
    }
    logLine('i', "ZMQ receiver socket creation - ok\n");
    setKeepalive(transport.server);
    snprintf(transport.serverEndpoint, sizeof transport.serverEndpoint, "tcp://*:%s", transport.portText);
    if (ioSeam().zmqBind(transport.server, transport.serverEndpoint) != 0) {
        logLine('r', "Can't bind the ZMQ server socket: %s\n", zmqError());
        return nullptr;
    }
    size_t size = sizeof transport.serverEndpoint;
    zmq_getsockopt(transport.server, ZMQ_LAST_ENDPOINT, transport.serverEndpoint, &size);
    transport.serverBindings += 1;
    logLine('i', "ZMQ receiver socket bind - ok\n");
    return transport.server;
}

// A failure of the renewal is logged the first time it happens, and again
// only once the renewal has failed differently or succeeded in between.
void renewalFailed(RenewalStep step, int error, const char* format)
{
    uint32_t kind = (static_cast<uint32_t>(step) << 16) | (static_cast<uint32_t>(error) & 0xFFFF);
    if (kind != transport.renewalFailure)
        logLine('r', format, zmq_strerror(error));
    transport.renewalFailure = kind;
}

// A new reply socket bound where the old one was. The listener of a closed
// socket is released by ZMQ's own thread, so right after zmq_close the port
// can still be taken for a moment: the first attempt of a renewal tries the
// bind again for up to about 100 ms; the later ones, a second apart, once.
void renewServer(bool firstAttempt)
{
    ioNoteSocketUse();
    void* socket = zmq_socket(transport.context, ZMQ_REP);
    if (socket == nullptr) {
        renewalFailed(RenewalCreate, zmq_errno(), "Can't create the ZMQ server socket: %s\n");
        return;
    }
    if (firstAttempt)
        logLine('i', "ZMQ receiver socket creation - ok\n");
    setKeepalive(socket);
    constexpr int kAttempts = 50;
    constexpr long kPauseNanoseconds = 2 * 1000 * 1000;
    int error = 0;
    for (int attempt = 1;; ++attempt) {
        if (ioSeam().zmqBind(socket, transport.serverEndpoint) == 0) {
            transport.server = socket;
            transport.serverBindings += 1;
            transport.renewalFailure = 0;
            transport.listenerStopped = false;
            logLine('i', "ZMQ receiver socket bind - ok\n");
            return;
        }
        error = zmq_errno();
        if (!firstAttempt || error != EADDRINUSE || attempt == kAttempts)
            break;
        timespec pause{0, kPauseNanoseconds};
        nanosleep(&pause, nullptr);
    }
    zmq_close(socket);
    renewalFailed(RenewalBind, error, "Can't bind the ZMQ server socket: %s\n");
}

// Takes the rest of a message off the socket, so that it can receive (a
// reply socket: send) again and does not stay readable; the count of its frames.
uint32_t drainFrames(void* socket)
{
    uint32_t frames = 1;
    for (;;) {
        int more = 0;
        size_t size = sizeof more;
        if (zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &size) != 0 || !more)
            return frames;
        // The frames of a message arrive together, so the rest is there to take.
        uint8_t discard[64];
        if (zmq_recv(socket, discard, sizeof discard, ZMQ_DONTWAIT) == -1)
            return frames;
        if (frames < UINT32_MAX)
            frames += 1;
    }
}

// The address libzmq gives with a message received over TCP, or 0.
uint32_t senderOf(zmq_msg_t& message)
{
    const char* text = zmq_msg_gets(&message, "Peer-Address");
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        return 0;
    return ntohl(address.s_addr);
}

// The message's first frame, cut to the capacity, goes to buffer; only a
// message (not zmq_recv) carries the sender's address.
bool receiveMessage(void* socket, uint8_t* buffer, uint32_t& size, uint32_t& frames, uint32_t* sender)
{
    ioNoteSocketUse();
    zmq_msg_t message;
    zmq_msg_init(&message);
    int r = zmq_msg_recv(&message, socket, ZMQ_DONTWAIT);
    if (r == -1) {
        // A client's failure logs the server's line too: the one line log readers know a lost message by.
        logLine('r', "server zmq_recv failed: %s\n", zmqError());
        zmq_msg_close(&message);
        return false;
    }
    size_t received = zmq_msg_size(&message);
    size_t kept = received < size ? received : size;
    if (kept > 0)
        memcpy(buffer, zmq_msg_data(&message), kept);
    size = static_cast<uint32_t>(received);
    if (sender != nullptr)
        *sender = senderOf(message);
    zmq_msg_close(&message);
    frames = drainFrames(socket);
    return true;
}

} // namespace

void* zmqOpenServer()
{
    transport.context = zmq_ctx_new();
    if (transport.context == nullptr) {
        logLine('r', "Can't initialize ZMQ context: %s\n", zmqError());
        return nullptr;
    }
    // Sockets of this context drop what they could not deliver when they are
    // closed: a request queued for a unit that has gone away would otherwise
    // hold the context's destruction, and with it the shutdown, forever.
    zmq_ctx_set(transport.context, ZMQ_BLOCKY, 0);
    logLine('i', "ZMQ context init - ok\n");
    return bindServer();
}

void zmqCloseServer()
{
    // The context waits for every socket made in it; any socket still open
    // would hold the shutdown for good.
    ioNoteSocketUse();
    zmqCloseClients();
    if (transport.server != nullptr) {
        zmq_close(transport.server);
        transport.server = nullptr;
    }
    if (transport.context != nullptr)
        zmq_ctx_destroy(transport.context);
    transport.context = nullptr;
    transport.renewalFailure = 0;
    transport.listenerStopped = false;
}

void zmqReset()
{
    zmqCloseServer();
    transport = freshTransport();
}

void* zmqServerSocket() { return transport.server; }

bool zmqStopListening()
{
    if (!zmqListening())
        return false;
    ioNoteSocketUse();
    if (zmq_unbind(transport.server, transport.serverEndpoint) != 0) {
        logLine('r', "Can't stop the ZMQ server listening: %s\n", zmqError());
        return false;
    }
    transport.listenerStopped = true;
    return true;
}

bool zmqListenAgain()
{
    if (transport.server == nullptr || !transport.listenerStopped)
        return false;
    ioNoteSocketUse();
    if (ioSeam().zmqBind(transport.server, transport.serverEndpoint) != 0)
        return false;
    transport.listenerStopped = false;
    return true;
}

bool zmqListening() { return transport.server != nullptr && !transport.listenerStopped; }

PollHandle zmqServerPollHandle() { return PollHandle{transport.server, -1, transport.serverBindings}; }

void zmqRetryServer()
{
    // Without a server socket while the context lives, a renewal is waiting
    // for its next attempt.
    if (transport.server == nullptr && transport.context != nullptr)
        renewServer(false);
}

bool zmqTidy()
{
    if (transport.tidyIn == 0 || --transport.tidyIn > 0)
        return false;
    heapGiveBack();
    return true;
}

bool zmqServerReceive(uint8_t* buffer, uint32_t& size, uint32_t& frames, uint32_t& sender)
{
    return receiveMessage(transport.server, buffer, size, frames, &sender);
}

bool zmqServerSend(const uint8_t* bytes, uint32_t count)
{
    ioNoteSocketUse();
    int r = zmq_send(transport.server, bytes, count, ZMQ_DONTWAIT);
    if (r == -1)
        logLine('r', "server zmq_send failed: %s\n", zmqError());
    else if (static_cast<uint32_t>(r) != count)
        logLine('r', "server zmq_send failed to send all bytes: %d instead of %u\n", r, count);
    else
        return true;
    // Without a socket (a renewal waiting for its next attempt) there is
    // nothing to renew now.
    if (transport.server != nullptr) {
        zmq_close(transport.server);
        transport.server = nullptr;
        renewServer(true);
    }
    return false;
}

bool zmqClientOpen(int32_t row, uint32_t address)
{
    if (!isClientRow(row))
        return false;
    ZmqClient& client = transport.clients[row];
    if (client.socket != nullptr && client.address == address)
        return true;
    zmqClientClose(row);
    ioNoteSocketUse();
    formatEndpoint(address);
    void* socket = zmq_socket(transport.context, ZMQ_REQ);
    if (socket == nullptr) {
        logLine('r', "Can't create the ZMQ client socket on %s: %s\n", transport.endpoint, zmqError());
        return false;
    }
    setKeepalive(socket);
    logLine('i', "Connecting to %s\n", transport.endpoint);
    if (zmq_connect(socket, transport.endpoint) == -1) {
        logLine('r', "Failed connecting to %s: %s\n", transport.endpoint, zmqError());
        zmq_close(socket);
        return false;
    }
    transport.clientOpenings += 1;
    client = ZmqClient{socket, address, transport.clientOpenings};
    return true;
}

void zmqClientClose(int32_t row)
{
    if (!isClientRow(row) || transport.clients[row].socket == nullptr)
        return;
    ZmqClient& client = transport.clients[row];
    ioNoteSocketUse();
    if (zmq_close(client.socket) != 0)
        logLine('r', "Failed to close ZMQ socket: %s\n", zmqError());
    client = ZmqClient{};
    transport.tidyIn = kTidyAfterSeconds;
}

void zmqCloseClients()
{
    for (int32_t row = 0; row < kZmqClientRows; ++row)
        zmqClientClose(row);
}

bool zmqClientSend(int32_t row, const uint8_t* bytes, uint32_t count)
{
    void* socket = clientSocketOf(row);
    if (socket == nullptr)
        return false;
    ioNoteSocketUse();
    int r = zmq_send(socket, bytes, count, ZMQ_DONTWAIT);
    if (r == -1) {
        logLine('r', "client zmq_send failed: %s\n", zmqError());
        return false;
    }
    if (static_cast<uint32_t>(r) != count) {
        logLine('r', "client zmq_send failed to send all bytes: %d instead of %u\n", r, count);
        return false;
    }
    return true;
}

bool zmqClientReceive(int32_t row, uint8_t* buffer, uint32_t& size, uint32_t& frames)
{
    void* socket = clientSocketOf(row);
    if (socket == nullptr)
        return false;
    return receiveMessage(socket, buffer, size, frames, nullptr);
}

PollHandle zmqClientPollHandle(int32_t row)
{
    if (clientSocketOf(row) == nullptr)
        return PollHandle{nullptr, -1, 0};
    return PollHandle{transport.clients[row].socket, -1, transport.clients[row].opening};
}

void* zmqClientSocket(int32_t row) { return clientSocketOf(row); }

void zmqSetKeepalive(const ZmqKeepalive& keepalive) { transport.keepalive = keepalive; }

bool zmqParseKeepalive(const char* text, ZmqKeepalive& keepalive)
{
    constexpr long kMost = 86400;
    long values[3] = {};
    const char* next = text;
    for (int i = 0; i < 3; ++i) {
        if (next == nullptr || *next < '0' || *next > '9')
            return false;
        char* end = nullptr;
        errno = 0;
        values[i] = strtol(next, &end, 10);
        if (errno != 0 || values[i] < 1 || values[i] > kMost)
            return false;
        if (i < 2 && *end != ',')
            return false;
        if (i == 2 && *end != 0)
            return false;
        next = end + 1;
    }
    keepalive = ZmqKeepalive{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2])};
    return true;
}

const char* zmqLastClientEndpoint() { return transport.endpoint; }

int zmqOpenClients()
{
    int open = 0;
    for (const ZmqClient& client : transport.clients)
        open += client.socket != nullptr;
    return open;
}

void zmqSetPort(const char* portText)
{
    textCopy(transport.portText, sizeof transport.portText, portText);
}

uint16_t zmqBoundServerPort()
{
    if (transport.server == nullptr)
        return 0;
    char endpoint[64] = {};
    size_t size = sizeof endpoint;
    if (zmq_getsockopt(transport.server, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0)
        return 0;
    const char* colon = strrchr(endpoint, ':');
    return colon ? static_cast<uint16_t>(strtoul(colon + 1, nullptr, 10)) : 0;
}
