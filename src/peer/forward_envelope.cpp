#include "peer/forward_envelope.h"

#include <cstring>

namespace {

void setName(uint8_t* field, const char* name)
{
    size_t n = name ? strnlen(name, kHostNameSize) : 0;
    memset(field, 0, kHostNameSize);
    if (n)
        memcpy(field, name, n);
}

} // namespace

void initEnvelope(uint8_t* message, uint8_t kind)
{
    message[0] = 'B';
    message[1] = 'W';
    message[kOffsetKind] = kind;
    message[3] = 0;
    message[4] = 0;
    message[5] = 0;
}

uint16_t messageLength(const uint8_t* message)
{
    return static_cast<uint16_t>(message[kOffsetMessageLength] + 256 * message[kOffsetMessageLength + 1]);
}

int32_t packetLength(const uint8_t* message) { return int32_t{messageLength(message)} - int32_t{kEnvelopeSize}; }

void setMessageLength(uint8_t* message, uint32_t n)
{
    message[kOffsetMessageLength] = static_cast<uint8_t>(n % 256);
    message[kOffsetMessageLength + 1] = static_cast<uint8_t>((n / 256) % 256);
}

void setPacketLength(uint8_t* message, uint32_t n) { setMessageLength(message, n + kEnvelopeSize); }

void setDestinationName(uint8_t* message, const char* name) { setName(message + kOffsetDestinationName, name); }

void setSourceName(uint8_t* message, const char* name) { setName(message + kOffsetSourceName, name); }

void copyName(char out[kHostNameSize + 1], const uint8_t* field)
{
    size_t n = strnlen(reinterpret_cast<const char*>(field), kHostNameSize);
    memcpy(out, field, n);
    out[n] = 0;
}
