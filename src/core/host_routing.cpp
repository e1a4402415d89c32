#include "core/host_routing.h"

#include "core/forwarder.h"
#include "core/peer_routing.h"
#include "hostlink/serial_port.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"
#include "web/web_front.h"

namespace {

// Destination 0: a command for the forwarder itself, answered in place.
void onCommandForForwarder(uint8_t* packet, uint32_t size)
{
    ForwarderState& f = forwarder();
    if (f.verbose)
        tracePacket(packet, size, "<< SS");
    int32_t answer = 0;
    switch (static_cast<PacketClass>(packetClassOf(packet))) {
    case PacketClass::NetworkInfo: answer = static_cast<int32_t>(onNetworkInfo(packet)); break;
    case PacketClass::WebData: answer = onWebData(f.hostBuffer.bytes); break;
    case PacketClass::UnitName: answer = static_cast<int32_t>(onUnitName(packet)); break;
    default: return;
    }
    if (answer > 0)
        writeToHost(packet, static_cast<uint32_t>(answer));
}

} // namespace

void onSerialEvent()
{
    ForwarderState& f = forwarder();
    if (!readPacket(serialDescriptor(), f.hostBuffer)) {
        logLine('r', "Serial Failed !!!\n");
        pauseMs(500, 0);
        return;
    }
    uint8_t* packet = packetOf(f.hostBuffer.bytes);
    uint32_t fill = f.hostBuffer.readState.fillPosition;
    uint32_t size = fill - kEnvelopeSize;
    if (f.verbose)
        tracePacket(packet, size, "<< S");

    uint8_t destination = packet[kOffsetDestination];
    if (destination == kLocalId) {
        onCommandForForwarder(packet, size);
    } else if (destination == kWebId) {
        initEnvelope(f.hostBuffer.bytes, KindHostRequest);
        setMessageLength(f.hostBuffer.bytes, fill);
        onWebReply(f.hostBuffer.bytes);
    } else {
        routeHostPacketToPeer();
    }
}

ssize_t sendWebRequestToHost(uint8_t* message)
{
    if (envelopeKind(message) != KindWebRequest)
        return 0;
    int32_t size = packetLength(message);
    if (size <= 0 || size > static_cast<int32_t>(kMaxPacketSize))
        return 0;
    const uint8_t* packet = packetOf(message);
    if (forwarder().verbose)
        tracePacket(packet, static_cast<uint32_t>(size), ">> S");
    return serialWrite(serialDescriptor(), packet, static_cast<uint32_t>(size));
}
