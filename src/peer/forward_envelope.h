// The 72-byte envelope in front of every packet that crosses between units,
// and the message buffers that reserve room for it in front of every packet
// the forwarder handles, so a packet can be wrapped for a peer in place.
#pragma once

#include <cstdint>

constexpr uint32_t kEnvelopeSize = 72;
constexpr uint32_t kEnvelopeNameSize = 32;
constexpr uint32_t kEnvelopeOffsetKind = 2;
constexpr uint32_t kEnvelopeOffsetLength = 4;
constexpr uint32_t kEnvelopeOffsetDestination = 8;
constexpr uint32_t kEnvelopeOffsetSource = 40;

enum EnvelopeKind : uint8_t {
    EnvelopeWebRequest = 1,  // a web request for the local host; never leaves the unit
    EnvelopeHostRequest = 3, // between two units' hosts, request and reply
    EnvelopeHostAltRequest = 4,
    EnvelopeWebPeerRequest = 5,
};

// Serial read bookkeeping, kept behind the packet area.
struct MessageReadState {
    uint32_t fillPosition; // buffer offset of the next byte to fill
    uint32_t bytesWanted;  // what the read under way still needs
    uint32_t reserved[2];
};

// hostRoutingBuffer and webBuffer: envelope area, a 456-byte packet area, MessageReadState.
constexpr uint32_t kMessageBufferBytes = 528;
struct MessageBuffer {
    uint8_t bytes[kMessageBufferBytes];
    MessageReadState readState;
};
static_assert(sizeof(MessageBuffer) == 544);

// peerBuffer: envelope area and packet area only; also the largest message
// received from a peer.
constexpr uint32_t kPeerBufferBytes = 512;

void envelopeInit(uint8_t* message, uint8_t kind);
inline uint8_t envelopeKind(const uint8_t* message) { return message[kEnvelopeOffsetKind]; }
inline uint8_t* envelopePacket(uint8_t* message) { return message + kEnvelopeSize; }
inline const uint8_t* envelopePacket(const uint8_t* message) { return message + kEnvelopeSize; }
uint16_t envelopeMessageLength(const uint8_t* message);
int32_t envelopePacketLength(const uint8_t* message);
void envelopeSetMessageLength(uint8_t* message, uint32_t n);
void envelopeSetPacketLength(uint8_t* message, uint32_t n);
void envelopeSetDestination(uint8_t* message, const char* name);
void envelopeSetSource(uint8_t* message, const char* name);
// A name field as text (at most 32 characters, always terminated).
void envelopeCopyName(char out[kEnvelopeNameSize + 1], const uint8_t* field);
inline void envelopeSourceName(const uint8_t* message, char out[kEnvelopeNameSize + 1])
{
    envelopeCopyName(out, message + kEnvelopeOffsetSource);
}
