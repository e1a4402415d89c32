#include "web/web_front.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "hostlink/clink_packet.h"
#include "log/log_channel.h"
#include "platform/clock.h"
#include "platform/text_copy.h"
#include "web/event_endpoint.h"
#include "web/page.h"
#include "web/web_counters.h"
#include "web/url_table.h"

namespace {

WebFront freshFront()
{
    WebFront front{};
    front.listenDescriptor = -1;
    return front;
}

WebFront theFront = freshFront();

// How long a read from the web server, or a wait for its next connection,
// may take inside the FastCGI library.
constexpr long kFastcgiWaitMicroseconds = 500000;

// The library looks a parameter up by walking them all; the handlers ask for
// the URI at every step, so it is looked up once, at the accept.
char* requestUri() { return theFront.uri; }

const UrlEntry& endpoint() { return urlTable().slots[theFront.current.endpointIndex]; }

// Taken again before every handler call from the same URI text, so the cuts
// and decoding a handler made at one step are there at the next.
void placeParameters(WebRequest& q)
{
    char* uri = requestUri();
    size_t pathLength = strlen(endpoint().path);
    if (uri == nullptr || strlen(uri) <= pathLength) {
        q.noParameters[0] = 0;
        q.parameters = q.noParameters;
        return;
    }
    q.parameters = uri + pathLength + 1;
}

int32_t callHandler(WebRequest& q, uint8_t* packet)
{
    placeParameters(q);
    return endpoint().handler(q, packet);
}

// The page block and the endpoints' scraps stay; each endpoint sets up its
// own at step 0.
void resetRequest()
{
    WebRequest& q = theFront.current;
    q.busy = false;
    q.endpointIndex = 0;
    q.step = 0;
    q.idleTicks = 0;
    q.parameters = nullptr;
    theFront.uri = nullptr;
}

// Whatever the handler left open is closed, so the page is always whole.
void finishPage()
{
    PageBuffer& page = theFront.current.page;
    pageCloseAll(page);
    if (page.cut)
        webCounters().pagesCut += 1;
    FCGX_PutStr(pageText(page), static_cast<int>(pageLength(page)), theFront.request.out);
    FCGX_Finish_r(&theFront.request);
    pageClear(page);
}

void sendOrFinish(uint8_t* message, int32_t r)
{
    if (r > 0) {
        envelopeInit(message, EnvelopeWebRequest);
        envelopeSetPacketLength(message, static_cast<uint32_t>(r));
        if (theFront.writer)
            theFront.writer(message);
        return;
    }
    if (r < 0)
        return;
    pageCloseAll(theFront.current.page);
    if (theFront.current.endpointIndex <= 0 || endpoint().logged)
        logText('i', "HTML ### ", pageText(theFront.current.page));
    finishPage();
    resetRequest();
}

// A request that failed part-way keeps only the header block, so the body
// is never a torn piece of JSON.
void dropBody()
{
    pageClear(theFront.current.page);
    pageAppend(theFront.current.page, kWebHeaderBlock);
}

// Whether the request in progress takes a WebData packet now.
bool awaitsWebData()
{
    const WebRequest& q = theFront.current;
    return q.busy && q.endpointIndex > 0 && endpoint().takesWebData;
}

int32_t refuse(uint8_t* packet)
{
    packetMakeReply(packet, ClinkStatus::Failure);
    return static_cast<int32_t>(packetFinalize(packet));
}

// The library ends the whole process when it cannot bind its socket; a port
// that is taken must fail the set-up instead, so a "host:port" path is tried
// first with the same address reuse the library asks for.
bool tcpPathBindable(const char* path)
{
    const char* colon = strrchr(path, ':');
    if (colon == nullptr)
        return true;
    int port = atoi(colon + 1);
    size_t hostLength = static_cast<size_t>(colon - path);
    char host[INET_ADDRSTRLEN] = "";
    if (port <= 0 || port > 65535 || hostLength >= sizeof host)
        return true;
    textCopy(host, sizeof host, path, hostLength);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // A host name is left to the library to resolve.
    if (hostLength != 0 && inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return true;
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return bound;
}

} // namespace

WebFront& webFront() { return theFront; }

WebRequest& webRequest() { return theFront.current; }

void webSetHostWriter(WebHostWriter writer) { theFront.writer = writer; }

int webFastcgiSetUp(const char* path)
{
    if (theFront.initialized)
        return -1;
    int descriptor = tcpPathBindable(path) ? FCGX_OpenSocket(path, kWebFastcgiBacklog) : -1;
    if (descriptor < 0) {
        printf("Open fcgx socket error");
        return -1;
    }
    // The library leaves its sockets to every program the daemon starts; a
    // DHCP client left running would hold the port across a restart.
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    // The web server sends each request whole, at once. One that connects
    // and stops half-way, or goes away before its request, would otherwise
    // hold the whole loop inside the FastCGI library: it reads until the
    // request is complete and, when it is not, waits for the next
    // connection. Accepted connections inherit this limit on every wait.
    timeval wait{0, kFastcgiWaitMicroseconds};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int r = FCGX_Init();
    if (r != 0) {
        printf("FCGX init err %d", r);
        return -1;
    }
    r = FCGX_InitRequest(&theFront.request, descriptor, 0);
    if (r != 0) {
        printf("FCGX initReg err %d", r);
        return -1;
    }
    theFront.initialized = true;
    printf("MAX Page size = %d\n", kPageDefaultMaxSize);
    if (!pageAllocate(theFront.current.page, kPageDefaultMaxSize))
        return -1;
    return descriptor;
}

bool webInit(const char* path)
{
    if (theFront.listenDescriptor != -1)
        return false;
    int descriptor = webFastcgiSetUp(path);
    if (descriptor < 0)
        return false;
    theFront.listenDescriptor = descriptor;
    resetRequest();
    urlTableInit(urlTable());
    // The event numbers of this run begin at the time of day in
    // milliseconds: above any number an earlier run handed out (it would
    // have had to take more than one event a millisecond), so a client
    // that kept one is told it missed events instead of being given the
    // wrong ones.
    int64_t wallMs = clockWallMs();
    updateStartRing(wallMs > 0 ? static_cast<uint64_t>(wallMs) : 0u);
    webCounters() = WebCounters{};
    webCounters().started = clockNow();
    logLine('i', "Kex_bwfcgi init Ok\n");
    return true;
}

int webSocket() { return theFront.listenDescriptor; }

void webShutdown()
{
    if (theFront.initialized)
        FCGX_ShutdownPending();
    pageRelease(theFront.current.page);
    theFront.listenDescriptor = -1;
}

void webReset()
{
    if (theFront.initialized)
        FCGX_Finish_r(&theFront.request);
    if (theFront.listenDescriptor >= 0)
        close(theFront.listenDescriptor);
    pageRelease(theFront.current.page);
    theFront = freshFront();
    webCounters() = WebCounters{};
    updateStartRing(0);
}

void webResetRequest()
{
    PageBuffer page = theFront.current.page;
    theFront.current = WebRequest{};
    theFront.current.page = page;
    pageClear(theFront.current.page);
    theFront.webBuffer = MessageBuffer{};
}

bool webBusy() { return theFront.current.busy; }

int webPollDescriptor()
{
    if (webBusy() || !clockExpired(theFront.acceptPausedUntil))
        return -1;
    return webSocket();
}

void webAccept()
{
    WebRequest& q = theFront.current;
    if (q.busy)
        return;
    q.busy = true;
    // Every request has its full time for the host's first answer,
    // whatever the count stood at between requests.
    q.idleTicks = 0;
    pageClear(q.page);
    int accepted = FCGX_Accept_r(&theFront.request);
    if (accepted < 0) {
        // Nothing was received, so there is nothing to answer.
        if (!theFront.acceptFailing)
            logLine('r', "FCGX accept err %d\n", accepted);
        theFront.acceptFailing = true;
        theFront.acceptPausedUntil = clockNow();
        clockAdd(theFront.acceptPausedUntil, kWebAcceptPause);
        resetRequest();
        return;
    }
    theFront.acceptFailing = false;
    webCounters().requests += 1;
    // Nothing is started between the accept and this, one thread as it is.
    if (theFront.request.ipcFd >= 0)
        fcntl(theFront.request.ipcFd, F_SETFD, FD_CLOEXEC);
    theFront.uri = FCGX_GetParam("REQUEST_URI", theFront.request.envp);
    char* uri = requestUri();
    pageAppend(q.page, kWebHeaderBlock);
    if (uri && *uri)
        q.endpointIndex = urlTableFind(urlTable(), uri);
    if (q.endpointIndex <= 0 || endpoint().logged)
        logText('i', "Param ", uri ? uri : "");
    if (q.endpointIndex <= 0) {
        q.endpointIndex = 0;
        sendOrFinish(nullptr, 0);
        return;
    }
    uint8_t* message = theFront.webBuffer.bytes;
    int32_t r = callHandler(q, envelopePacket(message));
    q.step = 1;
    sendOrFinish(message, r);
}

void webOnReply(uint8_t* message)
{
    WebRequest& q = theFront.current;
    if (!q.busy)
        return;
    q.idleTicks = 0;
    int32_t r = 0;
    if (q.endpointIndex > 0)
        r = callHandler(q, envelopePacket(message));
    q.step += 1;
    if (r < 0)
        return;
    sendOrFinish(message, r);
}

int32_t webOnData(uint8_t* message)
{
    uint8_t* packet = envelopePacket(message);
    WebRequest& q = theFront.current;
    // Data for a request that asked for none: refused, and the request goes on.
    if (q.busy && !awaitsWebData())
        return refuse(packet);
    int32_t result = 0;
    uint8_t flag = kPacketLastWebData;
    if (q.busy) {
        q.idleTicks = 0;
        // The flag byte counts only when the packet reaches it.
        flag = packetTotalLength(packet) - 2 > kPacketOffsetMoreFlag ? packet[kPacketOffsetMoreFlag] : 0;
        if (flag == kPacketMoreWebData || flag == kPacketLastWebData)
            result = callHandler(q, packet);
        q.step += 1;
    }
    if (result <= 0) {
        result = refuse(packet);
        flag = kPacketLastWebData;
        if (q.busy)
            dropBody();
    }
    if (q.busy && flag == kPacketLastWebData) {
        finishPage();
        resetRequest();
    }
    return result;
}

void webTick()
{
    WebRequest& q = theFront.current;
    int32_t quiet = q.idleTicks;
    q.idleTicks = quiet + 1;
    if (quiet <= kWebIdleTickLimit)
        return;
    q.idleTicks = 0;
    if (q.endpointIndex != 0) {
        webCounters().timeouts += 1;
        dropBody();
        pageAppend(q.page, kWebTimeoutObject);
        sendOrFinish(nullptr, 0);
    }
    resetRequest();
}
