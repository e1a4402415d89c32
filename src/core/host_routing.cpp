/*
 * Reads each packet the host sends over the serial line into one shared buffer, behind its
 * envelope area, and routes it by destination id. Id 0 is a command the forwarder answers itself,
 * the web id is rewrapped as a host request for the web front end, and any other id goes to peer
 * routing. Web requests travel the other way: only their packet is written to the host.
 */
#include "core/host_routing.h"

#include "core/host_line.h"
#include "core/peer_routing.h"
#include "hostlink/serial_port.h"
#include "log/log_channel.h"
#include "netadmin/network_config.h"
#include "platform/clock.h"
#include "web/web_front.h"

namespace {

MessageBuffer buffer{};

// Destination 0: a command for the forwarder itself, answered in place.
void onCommandForForwarder(uint8_t* packet, uint32_t size)
{
    if (hostLineVerbose())
        hostLineTracePacket(packet, size, "<< SS");
    int32_t answer = 0;
    switch (static_cast<PacketClass>(packetClassOf(packet))) {
    case PacketClass::NetworkInfo: answer = static_cast<int32_t>(networkOnInfoCommand(packet)); break;
    // Web data is handed the whole buffer, envelope area included, not just the packet.
    case PacketClass::WebData: answer = webOnData(buffer.bytes); break;
    case PacketClass::UnitName: answer = static_cast<int32_t>(networkOnUnitName(packet)); break;
    default: return;
    }
    // A positive answer is the length of the reply to write from packet; zero or less writes
    // nothing.
    if (answer > 0)
        hostLineWrite(packet, static_cast<uint32_t>(answer));
}

} // namespace

MessageBuffer& hostRoutingBuffer() { return buffer; }

void hostRoutingReset() { buffer = MessageBuffer{}; }

void onSerialEvent()
{
    if (!serialReadPacket(buffer)) {
        logLine('r', "Serial Failed !!!\n");
        clockPauseMs(500);
        return;
    }
    uint8_t* packet = envelopePacket(buffer.bytes);
    uint32_t fill = buffer.readState.fillPosition;
    // The fill position counts the envelope area as well, so the packet's size is what lies behind
    // it.
    uint32_t size = fill - kEnvelopeSize;
    if (hostLineVerbose())
        hostLineTracePacket(packet, size, "<< S");

    uint8_t destination = packet[kPacketOffsetDestination];
    if (destination == kPacketLocalId) {
        onCommandForForwarder(packet, size);
    } else if (destination == kPacketWebId) {
        envelopeInit(buffer.bytes, EnvelopeHostRequest);
        envelopeSetMessageLength(buffer.bytes, fill);
        webOnReply(buffer.bytes);
    } else {
        peerRoutingFromHost(buffer.bytes, fill);
    }
}

ssize_t hostRoutingSendWebRequest(uint8_t* message)
{
    if (envelopeKind(message) != EnvelopeWebRequest)
        return 0;
    int32_t size = envelopePacketLength(message);
    // A packet length outside 1..kPacketMaxSize writes nothing and returns 0.
    if (size <= 0 || size > static_cast<int32_t>(kPacketMaxSize))
        return 0;
    return hostLineWriteTagged(envelopePacket(message), static_cast<uint32_t>(size), ">> S");
}
