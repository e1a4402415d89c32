#include "core/forwarder.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/device_reports.h"
#include "core/host_line.h"
#include "core/host_routing.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "hostlink/host_methods.h"
#include "hostlink/serial_port.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"
#include "netadmin/run_command.h"
#include "netadmin/switch_poll.h"
#include "peer/zmq_transport.h"
#include "web/status_endpoint.h"
#include "web/takelist_endpoints.h"
#include "web/web_front.h"

namespace {

ForwarderState state{};

void clearPollItems(ForwarderState& f)
{
    for (int i = 0; i < PollItemCount; ++i) {
        f.pollItems[i] = zmq_pollitem_t{nullptr, -1, 0, 0};
        f.polled[i] = PollHandle{nullptr, -1, 0};
    }
}

extern "C" void onSigint(int)
{
    static const char message[] = "Application aborting...\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    state.stopRequested = 1;
    state.runFlag = 0;
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal must interrupt the loop's poll.
    sigaction(SIGINT, &action, nullptr);
    // A browser that goes away mid-answer must not take the daemon with it.
    signal(SIGPIPE, SIG_IGN);
}

// Times a handler; one slower than a second is reported on standard output.
template <typename Handler>
void timed(Handler handler, const char* report)
{
    TimeValue before = clockNow();
    handler();
    int32_t took = clockMsBetween(before, clockNow());
    if (took > kForwarderSlowHandlerMs)
        printf(report, took);
}

// A host that starts again asks for a report (network sub-command 5) and
// gets the whole picture back, in this order: every unit of the table, the
// cable state where the switch can be read, then the addresses (the
// report's own setNetConfig, which the address check sends next).
void resyncHost(ForwarderState& f)
{
    deviceReportAll();
    bool connected = false;
    if (f.switchPollingAvailable && switchPollCableState(connected)) {
        f.lastCableState = connected;
        uint32_t size = switchPollNotifyCable(connected, f.packet);
        if (size > 0)
            hostLineWrite(f.packet, size);
    }
}

// Out of descriptors, peers' connections would make libzmq's thread spin on
// a listener that cannot accept, and nothing else of the daemon could open
// a socket or a file. The listener stops while fewer than the reserve are
// left, and listens again once twice that many are free. Stopping it ends
// the connections it accepted too, which frees their descriptors at once:
// without a rest, a flood of connections would have it stop and listen in
// turn every tick. Counting takes a look at /proc each tick (tens of
// microseconds).
void watchDescriptors(ForwarderState& f)
{
    int limit = ioSeam().descriptorLimit();
    int used = ioSeam().descriptorsInUse();
    TimeValue now = clockNow();
    if (zmqListening() && used >= limit - kForwarderDescriptorReserve) {
        if (!zmqStopListening())
            return;
        bool calm = f.listenerRestMs == 0 ||
                    clockMsBetween(f.listenerResumed, now) > kForwarderListenerRestMostMs;
        int32_t doubled = f.listenerRestMs * 2;
        f.listenerRestMs = calm ? kForwarderListenerRestMs
                                : (doubled < kForwarderListenerRestMostMs ? doubled : kForwarderListenerRestMostMs);
        f.listenerRestUntil = now;
        clockAdd(f.listenerRestUntil, TimeValue{f.listenerRestMs / 1000, (f.listenerRestMs % 1000) * 1000});
        logLine('r', "Descriptors running out (%d of %d in use): peers' connections refused for %d s\n", used, limit,
                static_cast<int>(f.listenerRestMs / 1000));
    } else if (!zmqListening() && clockExpired(f.listenerRestUntil) &&
               used <= limit - 2 * kForwarderDescriptorReserve && zmqListenAgain()) {
        f.listenerResumed = now;
        logLine('i', "Descriptors free again (%d of %d in use): peers' connections taken again\n", used, limit);
    }
}

// The log's outputs, chosen at start without a rebuild: none unless the
// environment names some. A value that names something else is told on
// standard error (the log itself has nowhere to say it) and opens none.
uint32_t logOutputsFromEnvironment()
{
    uint32_t outputs = 0;
    char bad[32];
    if (!logParseOutputs(getenv(kLogSetting), outputs, bad, sizeof bad))
        fprintf(stderr, "%s: \"%s\" is none of mcast, file, stdout, stderr; the log has no outputs\n", kLogSetting,
                bad);
    return outputs;
}

// The health page's figures of the traffic between units: this room's
// counts and the device table's occupied rows of other units.
StatusPeers peerStatus()
{
    const PeerCounters& c = peerCounters();
    const DeviceTable& table = deviceTable();
    uint32_t units = 0;
    for (int32_t row = 2; row < deviceTableCount(table); ++row) {
        if (deviceTableHostNameAt(table, row) != nullptr)
            units += 1;
    }
    return StatusPeers{units,        c.outSent,    c.outAnswered, c.outTimedOut, c.outFailed,
                       c.outAbandoned, c.inReceived, c.inAnswered,  c.inTimedOut,  c.inRefused};
}

void runTick(ForwarderState& f)
{
    f.nextTick = clockNow();
    clockAdd(f.nextTick, kForwarderTick);

    webTick();
    watchDescriptors(f);

    if (networkTakeResyncRequest())
        resyncHost(f);

    uint32_t report = networkCheckAddressChange(f.packet);
    if (report > 0)
        hostLineWrite(f.packet, report);

    f.tickCounter += 1;
    if (f.tickCounter == 2) {
        f.tickCounter = 0;
        heartbeatSend();
        deviceTableAge(deviceTable());
        zmqRetryServer();
        zmqTidy();
    }

    if (f.switchPollingAvailable) {
        uint32_t size = switchPollCheckChange(f.lastCableState, f.packet);
        if (size > 0)
            hostLineWrite(f.packet, size);
    }
}

// The item's event is this pass's to hand on only while its room still
// gives the handle that was polled: a handler or the tick that ran since
// may have closed that socket and put another in its place, which is
// polled from the next pass on.
bool readyToHandle(const ForwarderState& f, PollItem item)
{
    return (f.pollItems[item].revents & ZMQ_POLLIN) && ioSameHandle(f.polled[item], forwarderPollHandle(item));
}

// The line takes output again (or has failed, which the drain finds and
// tells): what waits for it goes out.
bool readyToWrite(const ForwarderState& f)
{
    return (f.pollItems[PollSerialOut].revents & (ZMQ_POLLOUT | ZMQ_POLLERR)) &&
           ioSameHandle(f.polled[PollSerialOut], forwarderPollHandle(PollSerialOut));
}

} // namespace

ForwarderState& forwarder() { return state; }

void forwarderReset()
{
    state = ForwarderState{};
    clearPollItems(state);
    state.serialPath = kSerialDevice;
    state.fastcgiPath = kWebFastcgiPath;
}

void forwarderWireRooms()
{
    statusSetPeerSource(peerStatus);
    webSetHostWriter(hostRoutingSendWebRequest);
    networkSetHeartbeatConfigurer(heartbeatConfigure);
}

void forwarderResetRooms()
{
    // The sockets, descriptors and children a room holds are released by its
    // own reset, the ZeroMQ ones before the context they were made in.
    zmqReset();
    heartbeatClose();
    heartbeatReset();
    serialReset();
    webReset();
    takeListReset();
    commandReset();
    networkReset();
    switchPollReset();
    deviceTableReset();
    deviceReportsReset();
    peerRoutingReset();
    hostRoutingReset();
    hostLineReset();
    forwarderReset();
}

PollHandle forwarderPollHandle(PollItem item)
{
    switch (item) {
    case PollWeb: return PollHandle{nullptr, webPollDescriptor(), 0};
    case PollSerial: return PollHandle{nullptr, serialDescriptor(), 0};
    case PollServer: return zmqServerPollHandle();
    case PollClient: return peerRoutingReplyHandle();
    case PollHeartbeat: return heartbeatPollHandle();
    case PollSerialOut: return PollHandle{nullptr, serialPollWriteDescriptor(), 0};
    case PollCommand: return commandPollHandle();
    case PollItemCount: break;
    }
    return PollHandle{nullptr, -1, 0};
}

int forwarderMain(int argc, char** argv)
{
    (void)argv;
    if (state.serialPath == nullptr)
        forwarderReset();
    if (argc > 1)
        hostLineSetVerbose(true);
    if (forwarderInit())
        forwarderRun();
    forwarderCleanup();
    return 0;
}

namespace {

// Settings read from the environment at start; a value that does not parse
// is told on standard error and the default stands.
void readEnvironment()
{
    const char* keepalive = getenv("FORWARDER_TCP_KEEPALIVE");
    ZmqKeepalive parsed = kZmqKeepalive;
    if (keepalive != nullptr && !zmqParseKeepalive(keepalive, parsed))
        fprintf(stderr, "FORWARDER_TCP_KEEPALIVE=%s is not \"idle,interval,count\" in seconds: %d,%d,%d stands\n",
                keepalive, kZmqKeepalive.idleSeconds, kZmqKeepalive.intervalSeconds, kZmqKeepalive.count);
    zmqSetKeepalive(parsed);
}

} // namespace

bool forwarderInit()
{
    ForwarderState& f = state;
    if (f.serialPath == nullptr)
        forwarderReset();
    logOpen(logOutputsFromEnvironment(), 'F');
    logSetUnitName("Dezuro");
    installSignalHandlers();
    forwarderWireRooms();
    readEnvironment();

    if (!webInit(f.fastcgiPath)) {
        // Both rooms named, though only the web one starts here: the line watchers know a failed start by.
        logLine('r', "Can't initialize discovery and webserver\n");
        return false;
    }

    if (serialOpen(f.serialPath) < 0) {
        logLine('r', "Can't open serial port\n");
        return false;
    }
    logLine('i', "Open serial port - ok\n");

    if (zmqOpenServer() == nullptr)
        return false;
    logLine('i', "TCP server init - ok\n");

    heartbeatReset();

    f.switchPollingAvailable = switchPollInit();
    if (f.switchPollingAvailable)
        logLine('i', "Ethernet switch ports polling init - ok\n");
    else
        logLine('i', "Ethernet switch access not supported in this device\n");

    // The two fixed rows are written before the observer is installed, so
    // they are reported to nobody.
    deviceTableInit(deviceTable());
    deviceTableSetObserver(deviceTable(), deviceReportChange);

    networkInitMacIdentity();

    logLine('i', "Forwarder is initialized\n");
    return true;
}

void forwarderPrepareRun()
{
    ForwarderState& f = state;
    f.nextTick = clockNow();
    clockAdd(f.nextTick, kForwarderTick);
    f.tickCounter = 0;
    f.lastCableState = false;
}

void forwarderRun()
{
    ForwarderState& f = state;
    forwarderPrepareRun();

    // Tells the host that the forwarder is running.
    uint8_t* packet = f.packet;
    if (fieldBeginMethodCall(packet, host::kNetworkManager, host::kSignalLocalDeviceReady, 0))
        hostLineWrite(packet, packetFinalize(packet));

    f.runFlag = f.stopRequested ? 0 : 1;
    while (f.runFlag)
        forwarderRunPass();
}

// Where a pass can wait, and for how long. Everything else it does is
// bounded by a handful of system calls.
//  - The poll: 50 ms when nothing is ready (kForwarderPollTimeoutMs), which
//    sets how late a tick or a deadline is noticed.
//  - Reading a packet from the host: up to a second for its header and a
//    second for its body (serialReadPacket), waiting on the line, not
//    spinning. Accepted: a host that starts a frame finishes it within
//    milliseconds at 115200 baud, and the bound is what resynchronises a
//    line that lost a byte.
//  - After a bad frame header or a failed read: 500 ms (the line's noise
//    passes, and the flush has something to flush); after a failed poll:
//    1 s. Accepted: both are faults, and without the pause each would spin.
//  - Renewing the peers' server socket after a failed send: up to 100 ms
//    retrying a bind the old socket's listener still holds.
//  - A web request's reads inside the FastCGI library: at most 500 ms per
//    read (the listening socket's receive time-out), against a web server
//    that connects and stalls.
//  - Standard output, when its reader stops reading (the packet trace and
//    the console lines are written to it): the init script hands it to
//    syslog or a file, which do not stall.
// Never on a system program: they run from the command queue (run_command.h),
// watched once a pass, each killed at its time limit.
void forwarderRunPass()
{
    ForwarderState& f = state;
    zmq_pollitem_t* items = f.pollItems;
    for (int i = 0; i < PollItemCount; ++i) {
        PollHandle handle = forwarderPollHandle(static_cast<PollItem>(i));
        bool armed = handle.socket != nullptr || handle.fd >= 0;
        short wanted = i == PollSerialOut ? ZMQ_POLLOUT : ZMQ_POLLIN;
        f.polled[i] = handle;
        items[i] = zmq_pollitem_t{handle.socket, handle.fd, static_cast<short>(armed ? wanted : 0), 0};
    }

    int n = ioSeam().zmqPoll(items, PollItemCount, kForwarderPollTimeoutMs);
    if (n < 0) {
        logLine('r', "zmq_poll Failed in run(): %s\n", zmq_strerror(zmq_errno()));
        // What the poll said of the awaited reply's socket is not known; the
        // request ends at its deadline.
        peerRoutingStopWatching();
        clockPauseMs(1000);
    }

    if (clockExpired(f.nextTick))
        runTick(f);

    if (n > 0) {
        if (readyToHandle(f, PollWeb))
            timed(webAccept, "CGI TAKES %d ms\n");
        if (readyToHandle(f, PollSerial))
            timed(onSerialEvent, "SERIAL TAKES %d ms\n");
        if (readyToHandle(f, PollServer))
            onZmqServerEvent();
        if (readyToHandle(f, PollClient))
            onZmqClientEvent();
        if (readyToHandle(f, PollHeartbeat))
            heartbeatReceive();
        if (readyToWrite(f))
            serialDrain();
    }

    // Every pass, not only when the program's end woke the poll: its time
    // limit, and kernels that cannot tell its end, are watched here.
    commandService();
    peerRoutingCheckDeadlines();
}

void forwarderCleanup()
{
    ForwarderState& f = state;
    switchPollClose();
    commandShutdown();
    peerRoutingStopWatching();
    heartbeatClose();
    // The peer sockets, then the server socket, then the context.
    zmqCloseServer();
    serialClose();
    webShutdown();
    clearPollItems(f);
}
