#include "core/forwarder.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/host_routing.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "hostlink/host_methods.h"
#include "hostlink/serial_port.h"
#include "hostlink/typed_fields.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"
#include "netadmin/switch_poll.h"
#include "peer/zmq_transport.h"
#include "web/web_front.h"

namespace {

ForwarderState state{};

void clearPollItems(ForwarderState& f)
{
    for (auto& item : f.pollItems)
        item = zmq_pollitem_t{nullptr, -1, 0, 0};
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
    TimeValue before = timeNow();
    handler();
    int32_t took = msBetween(before, timeNow());
    if (took > kSlowHandlerMs)
        printf(report, took);
}

// The lower rooms reach the host and each other only through what core hands
// them here.
void connectRooms()
{
    webSetHostWriter(sendWebRequestToHost);
    netadminSetHeartbeatConfigurer(heartbeatConfigure);
    addressReportRequest = requestAddressReport;
}

void runTick(ForwarderState& f)
{
    f.nextTick = timeNow();
    timevalAdd(f.nextTick, kTickInterval);

    webTick();

    uint32_t report = checkAddressChange(f.peerBuffer);
    if (report > 0)
        writeToHost(f.peerBuffer, report);

    f.tickCounter += 1;
    if (f.tickCounter == 2) {
        f.tickCounter = 0;
        heartbeatSend();
        age(deviceTable());
    }

    if (f.switchPollingAvailable) {
        uint32_t size = checkCableChange(f.lastCableState, f.peerBuffer);
        if (size > 0)
            writeToHost(f.peerBuffer, size);
    }
}

void traceHex(const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        printf(" %02X", bytes[i]);
}

} // namespace

ForwarderState& forwarder() { return state; }

void resetForwarder()
{
    state = ForwarderState{};
    clearPollItems(state);
    state.serialPath = kSerialDevice;
    state.fastcgiPath = kFastcgiPath;
}

int forwarderMain(int argc, char** argv)
{
    (void)argv;
    if (state.serialPath == nullptr)
        resetForwarder();
    if (argc > 1)
        state.verbose = 1;
    if (forwarderInit())
        run();
    forwarderCleanup();
    return 0;
}

bool forwarderInit()
{
    ForwarderState& f = state;
    if (f.serialPath == nullptr)
        resetForwarder();
    logOpen(0, 'F');
    logSetUnitName("Dezuro");
    installSignalHandlers();
    connectRooms();

    if (!webInitAt(f.fastcgiPath)) {
        logLine('r', "Can't initialize discovery and webserver\n");
        return false;
    }
    f.pollItems[PollWeb].fd = webSocket();
    f.pollItems[PollWeb].events = ZMQ_POLLIN;

    int serial = serialOpen(f.serialPath, kSerialBaud, "8N1");
    if (serial <= 0) {
        logLine('r', "Can't open serial port\n");
        return false;
    }
    f.pollItems[PollSerial].fd = serial;
    f.pollItems[PollSerial].events = ZMQ_POLLIN;
    logLine('i', "Open serial port - ok\n");

    void* server = openServer();
    if (server == nullptr)
        return false;
    f.pollItems[PollServer].socket = server;
    f.pollItems[PollServer].events = ZMQ_POLLIN;
    logLine('i', "TCP server init - ok\n");

    heartbeatReset();

    f.switchPollingAvailable = switchPollInit();
    if (f.switchPollingAvailable)
        logLine('i', "Ethernet switch ports polling init - ok\n");
    else
        logLine('i', "Ethernet switch access not supported in this device\n");

    // The two fixed rows are written before the observer is installed, so
    // they are reported to nobody.
    init(deviceTable());
    setObserver(deviceTable(), notifyDeviceChange);

    initMacIdentity();

    logLine('i', "Forwarder is initialized\n");
    return true;
}

void run()
{
    ForwarderState& f = state;
    f.nextTick = timeNow();
    timevalAdd(f.nextTick, kTickInterval);
    f.tickCounter = 0;
    f.lastCableState = false;

    // Tells the host that the forwarder is running.
    uint8_t* packet = f.peerBuffer;
    if (beginMethodCall(packet, host::kNetworkManager, host::kSignalLocalDeviceReady, 0))
        writeToHost(packet, finalize(packet));

    f.runFlag = f.stopRequested ? 0 : 1;
    while (f.runFlag)
        runPass();
}

void runPass()
{
    ForwarderState& f = state;
    zmq_pollitem_t* items = f.pollItems;

    // While a request is in progress a queued connection would keep the
    // listening socket readable and the loop would spin; it waits in the
    // listen queue instead until the request ends.
    items[PollWeb].events = webBusy() ? 0 : ZMQ_POLLIN;
    bool clientArmed = items[PollClient].socket != nullptr;
    items[PollClient].events = clientArmed ? ZMQ_POLLIN : 0;
    items[PollHeartbeat].fd = heartbeatSocketFd();
    bool heartbeatArmed = items[PollHeartbeat].fd != -1;
    items[PollHeartbeat].events = heartbeatArmed ? ZMQ_POLLIN : 0;
    for (auto& item : f.pollItems)
        item.revents = 0;

    int n = zmq_poll(items, PollItemCount, kPollTimeoutMs);
    if (n < 0) {
        logLine('r', "zmq_poll Failed in run(): %s\n", zmq_strerror(zmq_errno()));
        items[PollClient].socket = nullptr;
        pauseMs(1000, 0);
    }

    if (deadlineExpired(f.nextTick))
        runTick(f);

    if (n > 0) {
        if (items[PollWeb].revents & ZMQ_POLLIN)
            timed(webAccept, "CGI TAKES %d ms\n");
        if (items[PollSerial].revents & ZMQ_POLLIN)
            timed(onSerialEvent, "SERIAL TAKES %d ms\n");
        if (items[PollServer].revents & ZMQ_POLLIN)
            onZmqServerEvent();
        if ((items[PollClient].revents & ZMQ_POLLIN) && f.remote.pending && clientArmed)
            onZmqClientEvent();
        if ((items[PollHeartbeat].revents & ZMQ_POLLIN) && heartbeatArmed)
            heartbeatReceive();
    }

    checkRequestDeadlines();
}

void forwarderCleanup()
{
    ForwarderState& f = state;
    switchPollClose();
    // The pending request's socket belongs to its device-table row and is
    // closed with the other rows' sockets below, once.
    f.pollItems[PollClient].socket = nullptr;
    heartbeatClose();
    f.pollItems[PollHeartbeat].fd = -1;
    // The context can only be destroyed once every socket made in it is closed.
    closeClientSockets(deviceTable());
    closeServer();
    f.pollItems[PollServer].socket = nullptr;
    if (f.pollItems[PollSerial].fd > 0)
        serialClose(f.pollItems[PollSerial].fd);
    webShutdown();
    f.pollItems[PollWeb].fd = -1;
    f.pollItems[PollSerial].fd = -1;
}

ssize_t writeToHost(const uint8_t* packet, uint32_t length)
{
    if (state.verbose)
        tracePacket(packet, length, ">>>");
    return serialWrite(serialDescriptor(), packet, length);
}

ssize_t replyToHost(uint8_t* packet, ClinkStatus status)
{
    makeReply(packet, status);
    return writeToHost(packet, finalize(packet));
}

void tracePacket(const uint8_t* packet, uint32_t length, const char* tag)
{
    printf("%s", tag);
    traceHex(packet, length < kMaxPacketSize ? length : kMaxPacketSize);
    printf("\n");
    fflush(stdout);
}

void traceEnvelope(const uint8_t* message, const char* tag)
{
    char destination[kHostNameSize + 1];
    char source[kHostNameSize + 1];
    copyName(destination, message + kOffsetDestinationName);
    sourceNameOf(message, source);
    int32_t size = packetLength(message);
    if (size < 0)
        size = 0;
    if (size > static_cast<int32_t>(kPeerBufferBytes - kEnvelopeSize))
        size = kPeerBufferBytes - kEnvelopeSize;
    printf("%s kind %u length %u to %s from %s:", tag, envelopeKind(message), messageLength(message), destination,
           source);
    traceHex(packetOf(message), static_cast<uint32_t>(size));
    printf("\n");
    fflush(stdout);
}
