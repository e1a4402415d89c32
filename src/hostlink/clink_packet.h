// The frame of every message between the forwarder and the host processor:
// sync 'Z', destination id, source id, transaction tag, length, class,
// subcommand or status, body, and two Fletcher check bytes modulo 255.
// All operations work in place on a caller-owned buffer of at least
// kPacketMaxSize bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kPacketMaxSize = 260;
// No typed field may end beyond this offset; it keeps a finished packet
// within 260 bytes and its length byte within 255.
constexpr uint32_t kPacketFieldLimit = 258;
constexpr uint8_t kPacketSync = 0x5A;

// Header offsets.
constexpr uint32_t kPacketOffsetSync = 0;
constexpr uint32_t kPacketOffsetDestination = 1;
constexpr uint32_t kPacketOffsetSource = 2;
constexpr uint32_t kPacketOffsetTag = 3;
constexpr uint32_t kPacketOffsetLength = 4;
constexpr uint32_t kPacketOffsetClass = 5;
constexpr uint32_t kPacketOffsetStatus = 6;
constexpr uint32_t kPacketOffsetBody = 7;

enum class PacketClass : uint8_t {
    MethodCall = 18,
    SettingQuery = 19,
    SettingChange = 20,
    UnitName = 208,
    NetworkInfo = 224,
    WebData = 233,
    Reply = 240,
};

enum class ClinkStatus : uint8_t {
    Ok = 0,
    NotSupported = 1,
    InvalidParameters = 2,
    Busy = 3,
    OutOfRange = 4,
    NoResponse = 5,
    Failure = 7,
};

// A WebData packet: byte 6 is 1 while more packets follow and 2 on the last
// one; byte 7 counts the items that stand from byte 8 on.
constexpr uint32_t kPacketOffsetMoreFlag = 6;
constexpr uint32_t kPacketOffsetItemCount = 7;
constexpr uint32_t kPacketOffsetItems = 8;
constexpr uint8_t kPacketMoreWebData = 1;
constexpr uint8_t kPacketLastWebData = 2;

// Device ids in bytes 1 and 2.
constexpr uint8_t kPacketLocalId = 0;
constexpr uint8_t kPacketWebId = 1;

void packetInit(uint8_t* packet, uint8_t packetClass);
inline void packetInit(uint8_t* packet, PacketClass packetClass)
{
    packetInit(packet, static_cast<uint8_t>(packetClass));
}
// Length byte + 5: the next free offset while building, the size to send after finalize.
inline uint32_t packetTotalLength(const uint8_t* packet) { return packet[kPacketOffsetLength] + 5u; }
inline uint8_t packetLengthByte(const uint8_t* packet) { return packet[kPacketOffsetLength]; }
inline uint8_t packetClassOf(const uint8_t* packet) { return packet[kPacketOffsetClass]; }

// Raw appends: no type tag. Like the typed ones, each writes at the next
// free offset and returns true, or writes nothing and returns false when it
// would end beyond FieldLimit.
bool packetAppendByte(uint8_t* packet, uint8_t value);
bool packetAppendRawString(uint8_t* packet, const char* text);

void packetComputeCheckBytes(uint8_t* packet);
uint32_t packetFinalize(uint8_t* packet);
// A new source id and destination 0 (the host's); the check bytes of a
// finished packet then need packetComputeCheckBytes again.
void packetReaddress(uint8_t* packet, uint8_t sourceId);
void packetMakeReply(uint8_t* packet, ClinkStatus status);
// The status of a received reply; NoResponse for anything that is not a well-formed reply.
uint8_t packetReplyStatus(const uint8_t* packet);
inline bool packetReplySucceeded(const uint8_t* packet) { return packetReplyStatus(packet) == 0; }
