/*
 * Fills and reads the fixed header of a peer message: the two bytes 'B' 'W', a kind byte, a
 * little-endian two-byte length that counts the header too, and fixed-size destination and source
 * name fields. The packet length is the message length less kEnvelopeSize.
 */
#include "peer/forward_envelope.h"

#include <cstring>

#include "platform/little_endian.h"
#include "platform/text_copy.h"

namespace {

void setName(uint8_t* field, const char* name)
{
    // A null name gives an all-zero field; a name of kEnvelopeNameSize characters or more fills
    // the whole field with no terminator.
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
    return static_cast<uint16_t>(littleEndianRead(message + kEnvelopeOffsetLength, 2));
}

int32_t envelopePacketLength(const uint8_t* message)
{
    // Signed, so a length smaller than the header comes out negative rather than wrapping.
    return int32_t{envelopeMessageLength(message)} - int32_t{kEnvelopeSize};
}

void envelopeSetMessageLength(uint8_t* message, uint32_t n)
{
    littleEndianWrite(message + kEnvelopeOffsetLength, n, 2);
}

void envelopeSetPacketLength(uint8_t* message, uint32_t n) { envelopeSetMessageLength(message, n + kEnvelopeSize); }

void envelopeSetDestination(uint8_t* message, const char* name) { setName(message + kEnvelopeOffsetDestination, name); }

void envelopeSetSource(uint8_t* message, const char* name) { setName(message + kEnvelopeOffsetSource, name); }

void envelopeCopyName(char out[kEnvelopeNameSize + 1], const uint8_t* field)
{
    // out is one byte longer than the field, so a name that fills the field still ends in a zero.
    textCopy(out, kEnvelopeNameSize + 1, reinterpret_cast<const char*>(field));
}
