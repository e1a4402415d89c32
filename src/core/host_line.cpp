#include "core/host_line.h"

#include <cstdio>

#include "hostlink/serial_port.h"
#include "netadmin/network_config.h"
#include "peer/forward_envelope.h"

namespace {

struct HostLine {
    bool verbose;
};

HostLine line{false};

// The header, the sub-command and the value length of a network-info
// command: all of it that the trace shows of the password pair.
constexpr uint32_t kPasswordPairShown = 8;

void traceHex(const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        printf(" %02X", bytes[i]);
}

// Either hash of the pair logs in as the account, so its value bytes, and
// the check bytes computed over them, never reach the console; whatever
// packet carries it and wherever it goes.
bool carriesPasswordPair(const uint8_t* packet, uint32_t length)
{
    return length > kPacketOffsetStatus && packetClassOf(packet) == static_cast<uint8_t>(PacketClass::NetworkInfo) &&
           packet[kPacketOffsetStatus] == NetworkAccountPasswordPair;
}

void tracePacketBytes(const uint8_t* packet, uint32_t length)
{
    if (!carriesPasswordPair(packet, length)) {
        traceHex(packet, length);
        return;
    }
    traceHex(packet, length < kPasswordPairShown ? length : kPasswordPairShown);
    printf(" password pair hidden");
}

} // namespace

void hostLineReset() { line = HostLine{false}; }

void hostLineSetVerbose(bool verbose) { line.verbose = verbose; }

bool hostLineVerbose() { return line.verbose; }

ssize_t hostLineWrite(const uint8_t* packet, uint32_t length) { return hostLineWriteTagged(packet, length, ">>>"); }

ssize_t hostLineWriteTagged(const uint8_t* packet, uint32_t length, const char* tag)
{
    if (line.verbose)
        hostLineTracePacket(packet, length, tag);
    return serialWrite(packet, length);
}

ssize_t hostLineReply(uint8_t* packet, ClinkStatus status)
{
    packetMakeReply(packet, status);
    return hostLineWrite(packet, packetFinalize(packet));
}

void hostLineTracePacket(const uint8_t* packet, uint32_t length, const char* tag)
{
    printf("%s", tag);
    tracePacketBytes(packet, length < kPacketMaxSize ? length : kPacketMaxSize);
    printf("\n");
    fflush(stdout);
}

void hostLineTraceEnvelope(const uint8_t* message, const char* tag)
{
    char destination[kEnvelopeNameSize + 1];
    char source[kEnvelopeNameSize + 1];
    envelopeCopyName(destination, message + kEnvelopeOffsetDestination);
    envelopeSourceName(message, source);
    int32_t size = envelopePacketLength(message);
    if (size < 0)
        size = 0;
    if (size > static_cast<int32_t>(kPeerBufferBytes - kEnvelopeSize))
        size = kPeerBufferBytes - kEnvelopeSize;
    printf("%s kind %u length %u to %s from %s:", tag, envelopeKind(message), envelopeMessageLength(message),
           destination, source);
    tracePacketBytes(envelopePacket(message), static_cast<uint32_t>(size));
    printf("\n");
    fflush(stdout);
}
