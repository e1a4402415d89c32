#include "peer/forward_envelope.h"

#include <cstring>

namespace {

void setName(uint8_t* field, const char* name)
{
    size_t n = name ? strnlen(name, kEnvelopeNameSize) : 0;
    memset(field, 0, kEnvelopeNameSize);
    if (n)
        memcpy(field, name, n);
}

} // namespace

void envelopeInit(uint8_t* message, uint8_t kind)
{
    message[0] = 'B';
    message[1] = 'W';
    message[kEnvelopeOffsetKind] = kind;
    message[3] = 0;
    message[4] = 0;
    message[5] = 0;
}

uint16_t envelopeMessageLength(const uint8_t* message)
{
    return static_cast<uint16_t>(message[kEnvelopeOffsetLength] + 256 * message[kEnvelopeOffsetLength + 1]);
}

int32_t envelopePacketLength(const uint8_t* message) { return int32_t{envelopeMessageLength(message)} - int32_t{kEnvelopeSize}; }

void envelopeSetMessageLength(uint8_t* message, uint32_t n)
{
    message[kEnvelopeOffsetLength] = static_cast<uint8_t>(n % 256);
    message[kEnvelopeOffsetLength + 1] = static_cast<uint8_t>((n / 256) % 256);
}

void envelopeSetPacketLength(uint8_t* message, uint32_t n) { envelopeSetMessageLength(message, n + kEnvelopeSize); }

void envelopeSetDestination(uint8_t* message, const char* name) { setName(message + kEnvelopeOffsetDestination, name); }

void envelopeSetSource(uint8_t* message, const char* name) { setName(message + kEnvelopeOffsetSource, name); }

void envelopeCopyName(char out[kEnvelopeNameSize + 1], const uint8_t* field)
{
    size_t n = strnlen(reinterpret_cast<const char*>(field), kEnvelopeNameSize);
    memcpy(out, field, n);
    out[n] = 0;
}
