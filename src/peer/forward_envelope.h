// The 72-byte envelope in front of every packet that crosses between units,
// and the message buffers that reserve room for it in front of every packet
// the forwarder handles, so a packet can be wrapped for a peer in place.
#pragma once

#include <cstdint>

constexpr uint32_t kEnvelopeSize = 72;
constexpr uint32_t kHostNameSize = 32;
constexpr uint32_t kOffsetKind = 2;
constexpr uint32_t kOffsetMessageLength = 4;
constexpr uint32_t kOffsetDestinationName = 8;
constexpr uint32_t kOffsetSourceName = 40;

enum EnvelopeKind : uint8_t {
    KindWebRequest = 1,  // a web request for the local host; never leaves the unit
    KindHostRequest = 3, // between two units' hosts, request and reply
    KindHostAltRequest = 4,
    KindWebPeerRequest = 5,
};

// Serial read bookkeeping, kept behind the packet area.
struct ReadState {
    uint32_t fillPosition; // buffer offset of the next byte to fill
    uint32_t bytesWanted;  // what the read under way still needs
    uint32_t reserved[2];
};

// hostBuffer and webBuffer: envelope area, a 456-byte packet area, ReadState.
constexpr uint32_t kMessageBufferBytes = 528;
struct MessageBuffer {
    uint8_t bytes[kMessageBufferBytes];
    ReadState readState;
};
static_assert(sizeof(MessageBuffer) == 544);

// peerBuffer: envelope area and packet area only; also the largest message
// received from a peer.
constexpr uint32_t kPeerBufferBytes = 512;

void initEnvelope(uint8_t* message, uint8_t kind);
inline uint8_t envelopeKind(const uint8_t* message) { return message[kOffsetKind]; }
inline uint8_t* packetOf(uint8_t* message) { return message + kEnvelopeSize; }
inline const uint8_t* packetOf(const uint8_t* message) { return message + kEnvelopeSize; }
uint16_t messageLength(const uint8_t* message);
int32_t packetLength(const uint8_t* message);
void setMessageLength(uint8_t* message, uint32_t n);
void setPacketLength(uint8_t* message, uint32_t n);
void setDestinationName(uint8_t* message, const char* name);
void setSourceName(uint8_t* message, const char* name);
// A name field as text (at most 32 characters, always terminated).
void copyName(char out[kHostNameSize + 1], const uint8_t* field);
inline void sourceNameOf(const uint8_t* message, char out[kHostNameSize + 1])
{
    copyName(out, message + kOffsetSourceName);
}
