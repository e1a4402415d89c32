// The frame of every message between the forwarder and the host processor:
// sync 'Z', destination id, source id, transaction tag, length, class,
// subcommand or status, body, and two Fletcher check bytes modulo 255.
// All operations work in place on a caller-owned buffer of at least
// kMaxPacketSize bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kMaxPacketSize = 260;
// No typed field may end beyond this offset; it keeps a finished packet
// within 260 bytes and its length byte within 255.
constexpr uint32_t kFieldLimit = 258;
constexpr uint8_t kSync = 0x5A;

// Header offsets.
constexpr uint32_t kOffsetSync = 0;
constexpr uint32_t kOffsetDestination = 1;
constexpr uint32_t kOffsetSource = 2;
constexpr uint32_t kOffsetTag = 3;
constexpr uint32_t kOffsetLength = 4;
constexpr uint32_t kOffsetClass = 5;
constexpr uint32_t kOffsetStatus = 6;
constexpr uint32_t kOffsetBody = 7;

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

// Device ids in bytes 1 and 2.
constexpr uint8_t kLocalId = 0;
constexpr uint8_t kWebId = 1;

void packetInit(uint8_t* packet, uint8_t packetClass);
inline void packetInit(uint8_t* packet, PacketClass packetClass)
{
    packetInit(packet, static_cast<uint8_t>(packetClass));
}
// Length byte + 5: the next free offset while building, the size to send after finalize.
inline uint32_t totalLength(const uint8_t* packet) { return packet[kOffsetLength] + 5u; }
inline uint8_t lengthByte(const uint8_t* packet) { return packet[kOffsetLength]; }
inline uint8_t packetClassOf(const uint8_t* packet) { return packet[kOffsetClass]; }

// Raw appends: no type tag. Like the typed ones, each writes at the next
// free offset and returns true, or writes nothing and returns false when it
// would end beyond FieldLimit.
bool appendByte(uint8_t* packet, uint8_t value);
bool appendRawString(uint8_t* packet, const char* text);

void computeCheckBytes(uint8_t* packet);
uint32_t finalize(uint8_t* packet);
void readdress(uint8_t* packet, uint8_t sourceId, int recompute);
void makeReply(uint8_t* packet, ClinkStatus status);
// The status of a received reply; NoResponse for anything that is not a well-formed reply.
uint8_t replyStatus(const uint8_t* packet);
inline bool replySucceeded(const uint8_t* packet) { return replyStatus(packet) == 0; }
