// The memory and size baseline: the least a program needs to be a unit's
// network daemon with the same two libraries. A ZeroMQ context with a REP
// socket bound on the peer port, a FastCGI listening socket, and one
// zmq_poll loop over both with the same 50-ms timeout. A peer message is
// sent back as it came; a page is answered with the header block and "ok".
// Whatever the forwarder uses beyond this program is its own share. Given
// the first three octets of a subnet, a first host number and a count, it
// also holds that many REQ sockets connected to port 8800 of consecutive
// addresses (a full studio's client sockets), and sends nothing on them.
//
//   minimal_daemon [FastCGI listen path, default 127.0.0.1:7000] [peer endpoint, default tcp://*:8800]
//                  [subnet, e.g. 10.77.3, first host, count]

#include <fcgiapp.h>
#include <zmq.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t running = 1;

extern "C" void onSigint(int) { running = 0; }

} // namespace

int main(int argc, char** argv)
{
    const char* fastcgiPath = argc > 1 ? argv[1] : "127.0.0.1:7000";
    const char* peerEndpoint = argc > 2 ? argv[2] : "tcp://*:8800";

    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    void* context = zmq_ctx_new();
    void* server = context ? zmq_socket(context, ZMQ_REP) : nullptr;
    if (server == nullptr || zmq_bind(server, peerEndpoint) != 0) {
        fprintf(stderr, "cannot bind %s: %s\n", peerEndpoint, zmq_strerror(zmq_errno()));
        return 1;
    }
    int listener = FCGX_OpenSocket(fastcgiPath, 16);
    FCGX_Request request;
    if (listener <= 0 || FCGX_Init() != 0 || FCGX_InitRequest(&request, listener, 0) != 0) {
        fprintf(stderr, "cannot listen on %s\n", fastcgiPath);
        return 1;
    }

    constexpr int kMaxClients = 128;
    void* clients[kMaxClients] = {};
    int clientCount = 0;
    if (argc > 5) {
        int first = atoi(argv[4]);
        clientCount = atoi(argv[5]);
        if (clientCount < 0 || clientCount > kMaxClients)
            clientCount = 0;
        for (int i = 0; i < clientCount; ++i) {
            char endpoint[128];
            snprintf(endpoint, sizeof endpoint, "tcp://%s.%d:8800", argv[3], first + i);
            clients[i] = zmq_socket(context, ZMQ_REQ);
            int linger = 0;
            zmq_setsockopt(clients[i], ZMQ_LINGER, &linger, sizeof linger);
            zmq_connect(clients[i], endpoint);
        }
    }

    zmq_pollitem_t items[2] = {{nullptr, listener, ZMQ_POLLIN, 0}, {server, -1, ZMQ_POLLIN, 0}};
    unsigned char message[512];
    while (running) {
        if (zmq_poll(items, 2, 50) <= 0)
            continue;
        if ((items[0].revents & ZMQ_POLLIN) && FCGX_Accept_r(&request) == 0) {
            FCGX_PutS("Access-Control-Allow-Origin: *\r\n\r\nok", request.out);
            FCGX_Finish_r(&request);
        }
        if (items[1].revents & ZMQ_POLLIN) {
            int n = zmq_recv(server, message, sizeof message, ZMQ_DONTWAIT);
            if (n >= 0) {
                // A longer message arrives cut to the buffer; it goes back cut.
                size_t size = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message;
                zmq_send(server, message, size, ZMQ_DONTWAIT);
            }
        }
    }
    for (int i = 0; i < clientCount; ++i)
        zmq_close(clients[i]);
    zmq_close(server);
    zmq_ctx_term(context);
    return 0;
}
