// Host packets: whatever the host processor writes on the serial line,
// read and routed by the daemon's own onSerialEvent. The serial line, the
// clock and the system commands are the harness's; peers are ZeroMQ
// sockets on the loopback.
//
// Input: one byte of set-up, then the bytes of the serial line as they come.
//   bit 0   before the line speaks, a peer's request waits at the host
//           (envelope kind 3 from row 2; with bit 1, kind 5: requester 130)
//   bit 2   a web request is in progress, for the example URI of bits 3..7
//           (fuzz::exampleUri)
// Then every packet on the line is routed in turn. At the end every
// deadline passes: the peer that asked has exactly one answer, the web
// request has its whole page, and nothing is left pending.

#include <cstring>
#include <string>
#include <zmq.h>

#include "core/device_reports.h"
#include "core/forwarder.h"
#include "core/host_routing.h"
#include "core/peer_routing.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "hostlink/clink_packet.h"
#include "netadmin/network_config.h"
#include "peer/forward_envelope.h"
#include "peer/zmq_transport.h"
#include "support/fuzz_support.h"
#include "support/codec.h"
#include "web/web_front.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr const char* kLocalHost = "bwkex-00000a";
constexpr const char* kPeerB = "bwkex-00000b"; // row 2
constexpr const char* kPeerC = "bwkex-00000c"; // row 3
// Requests to the peers go nowhere: nothing listens on this port, so they
// wait in their sockets until the host moves on or the deadline passes.
constexpr const char* kSilentPeerPort = "1";

fuzz::TestSocket requester; // a peer's forwarder asking this unit
fuzz::WebServerSide webServer;

void setUp()
{
    fuzz::joinRooms();
    fuzz::openWebFront();
    uint16_t port = fuzz::openServerOnFreePort();
    requester.open(ZMQ_REQ);
    requester.connectTo(port);
    zmqSetPort(kSilentPeerPort);

    DeviceTable& table = deviceTable();
    deviceTableInit(table);
    deviceTableSetObserver(table, deviceReportChange);
    deviceTableSetLocal(table, "A", kLocalHost, kLoopback, 0xA, false);
    deviceTableOnHeartbeat(table, "B", kPeerB, kLoopback, 0xB);
    deviceTableOnHeartbeat(table, "C", kPeerC, kLoopback, 0xC);
}

void beginRun()
{
    fuzz::resetNetworkAdministration();
    NetworkSettings& s = networkSettings();
    strcpy(s.macHostName, kLocalHost);
    s.macAddress = 0xA;
    heartbeatReset();
    // A unit name from the host rewrites row 0; every run starts from the same one.
    deviceTableSetLocal(deviceTable(), "A", kLocalHost, kLoopback, 0xA, false);
    fuzz::resetWebRooms();
    peerRouting().remote.sequence = 0;
    fuzz::clearHostReceived();
}

void peerRequestArrives(uint8_t kind)
{
    Bytes request = codec::hostFrame(0, 0, 0x42, {18, 5, 10, 10, 'R', 'e', 'm', 'o', 't', 'e', 'A', 'p', 'i', 0});
    requester.send(codec::peerMessage(kind, kLocalHost, kPeerB, request));
    if (!fuzz::readable(zmqServerSocket(), 5000))
        fuzz::fail("a peer's request never reached the server socket");
    onZmqServerEvent();
    if (!peerRouting().inbound.pending)
        fuzz::fail("a well-formed peer request from a known unit was not taken");
}

void endRun(bool peerAsked)
{
    // Every deadline passes.
    fuzz::advanceMs(2500);
    peerRoutingCheckDeadlines();
    PeerRoutingState& f = peerRouting();
    if (f.remote.pending || f.inbound.pending)
        fuzz::fail("a request is still pending after its deadline");
    if (peerAsked) {
        Bytes answer;
        if (!requester.receive(answer, 5000))
            fuzz::fail("a peer's request got no answer");
        if (answer.size() < kEnvelopeSize + 5 || envelopeMessageLength(answer.data()) != answer.size())
            fuzz::fail("a peer was answered with a message of %zu bytes that says %u", answer.size(),
                       answer.size() >= kEnvelopeSize ? envelopeMessageLength(answer.data()) : 0u);
    }
    for (int tick = 0; tick < 12 && webBusy(); ++tick)
        webTick();
    if (webBusy())
        fuzz::fail("the web request is still in progress after its time-out");
    if (webServer.asked()) {
        std::string page;
        if (!webServer.answer(page))
            fuzz::fail("the web request got no complete page");
        if (page.compare(0, strlen(kWebHeaderBlock), kWebHeaderBlock) != 0)
            fuzz::fail("the page does not begin with the header block");
    }
    fuzz::takeStdout();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    beginRun();
    uint8_t flags = data[0];
    bool peerAsked = flags & 1;
    if (peerAsked)
        peerRequestArrives(flags & 2 ? EnvelopeWebPeerRequest : EnvelopeHostRequest);
    if (flags & 4) {
        webServer.ask(fuzz::exampleUri(flags >> 3));
        webAccept();
    }
    fuzz::hostSends(data + 1, size - 1);
    // Every call takes at least one byte off the line.
    for (size_t call = 0; call < size && fuzz::serialPending() > 0; ++call)
        onSerialEvent();
    fuzz::drainSerialLine();
    endRun(peerAsked);
    return 0;
}
