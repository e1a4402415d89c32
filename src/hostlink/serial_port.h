// The serial line to the host processor: opened once at 115200 baud 8N1,
// written one finished packet at a time, and read one whole packet at a time
// into the packet area of a message buffer (behind the envelope area).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "peer/forward_envelope.h"

constexpr const char* kSerialDevice = "/dev/ttyS1";
constexpr uint32_t kSerialBaud = 115200;

// The descriptor, or a value below 1 on failure; 0 when a port is already open.
int serialOpen(const char* path, uint32_t baud, const char* framing);
void serialClose(int descriptor);
ssize_t serialWrite(int descriptor, const uint8_t* bytes, uint32_t count);
// 1 when a whole packet is in the packet area, 0 otherwise.
int readPacket(int descriptor, MessageBuffer& buffer);
// 1 when count more bytes were stored at the fill position within one second, 0 otherwise.
int readExact(int descriptor, MessageBuffer& buffer, uint32_t count);
void serialFlush(int descriptor);
// Terminal speed constant for a requested rate; B115200 for any rate not in the table.
unsigned serialSpeed(uint32_t baud);
