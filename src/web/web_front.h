// The web front end: browser requests passed over FastCGI by the web server
// on the same board, each served as a short conversation with the host, one
// request at a time. It is unit id 1 in the packets' id space: everything it
// sends carries source id 1, and the host's answers to it destination id 1.
#pragma once

#include <cstdint>
#include <fcgiapp.h>
#include <sys/types.h>

#include "peer/forward_envelope.h"
#include "platform/clock.h"
#include "web/web_request.h"

// The way to the host, handed over by the core at start-up: writes the
// packet of a message whose envelope kind is 1 to the serial line.
using WebHostWriter = ssize_t (*)(uint8_t* message);

// Only the web server on this board may speak FastCGI to the daemon.
constexpr const char* kWebFastcgiPath = "127.0.0.1:7000";
constexpr int kWebFastcgiBacklog = 16;
constexpr const char* kWebHeaderBlock = "Access-Control-Allow-Origin: *\r\n\r\n";
constexpr const char* kWebTimeoutObject = "{\"Error\":\"Request timeout\"}";
// A request fails on the tick after this many quiet ticks.
constexpr int32_t kWebIdleTickLimit = 9;
// After a failed accept the listening socket sits out of the loop's poll for
// this long. Out of descriptors, the connection stays queued and the socket
// readable: polled at once again, every pass would fail the same way.
constexpr TimeValue kWebAcceptPause{0, 500000};

struct WebFront {
    int listenDescriptor; // -1 while closed
    bool initialized;     // the FastCGI set-up has succeeded once
    FCGX_Request request; // reused for every request
    WebRequest current;   // the one request, with the page
    char* uri;            // the request's URI, the library's until the page is finished
    MessageBuffer webBuffer; // where the first packet of every request is built
    WebHostWriter writer;
    // The listening socket is left out of the poll until then, after a
    // failed accept; a run of failures is told once.
    TimeValue acceptPausedUntil;
    bool acceptFailing;
};

void webSetHostWriter(WebHostWriter writer);
// True when set up now (listening on path, the URL table built). The daemon
// listens on 127.0.0.1:7000; tests listen on a free port of their own.
bool webInit(const char* path);
void webShutdown();
void webAccept();
void webTick();
// The descriptor for the main loop's poll: the listening socket while no
// request is in progress and accepting is not paused, -1 otherwise.
int webPollDescriptor();
// A host packet with destination id 1; message is the host buffer, stamped
// with its envelope.
void webOnReply(uint8_t* message);
// A host WebData packet for the local unit; the answer is built in place in
// the packet, and its size returned (0 for none).
int32_t webOnData(uint8_t* message);

// Test hooks: exported for the tests; no other room calls these.
WebFront& webFront();
// The one request record and its page.
WebRequest& webRequest();
// The listening descriptor, -1 while closed.
int webSocket();
// From a request's accept until its page is finished.
bool webBusy();
// The FastCGI set-up: the listening descriptor, or -1.
int webFastcgiSetUp(const char* path);
// Back to the state before the first set-up: the listening socket
// is closed, the request forgotten and the event ring emptied.
void webReset();
// The request record as a fresh set-up leaves it, the listening socket and
// the page's block kept: no request in progress, every endpoint's scraps,
// the web buffer and the quiet-tick count cleared. (The fuzz targets run one
// conversation after another on one listening socket.)
void webResetRequest();
