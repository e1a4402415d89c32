// Discovery by multicast heartbeats: once a second every unit with an
// address and a host name tells the group who it is; a heartbeat from the
// same subnet adds or refreshes the sender's row in the device table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/io.h"

constexpr const char* kHeartbeatGroup = "225.168.0.65";
constexpr uint16_t kHeartbeatPort = 63213;
constexpr uint32_t kHeartbeatMagic = 0x8A210CD4;
constexpr uint32_t kHeartbeatBufferBytes = 512;
// Magic, length, address, netmask and MAC stand before the two names.
constexpr uint32_t kHeartbeatFixedBytes = 24;

// Start-up: socket closed, nothing to send, local subnet unknown.
void heartbeatReset();
// The unit's identity as it stands now; ip and mask in network byte order.
// Builds the datagram sent from now on, opens the socket again when the
// address or netmask changed, and writes row 0 of the device table.
void heartbeatConfigure(const char* name, const char* hostName, uint32_t ip, uint32_t mask, uint64_t mac);
// Once a second: the datagram to the group; first, a socket that failed to
// open for the address the unit has is tried again.
void heartbeatSend();
// The socket is readable: one datagram.
void heartbeatReceive();
// The socket for the main loop's poll, with the number of its opening.
PollHandle heartbeatPollHandle();
void heartbeatClose();

// Test hooks: exported for the tests; no other room calls these.
// -1 while the socket is closed.
int heartbeatSocketFd();
// One received datagram of received bytes, as heartbeatReceive hands it on.
void heartbeatHandleDatagram(const uint8_t* datagram, size_t received);
// The datagram being sent, and its length field.
const uint8_t* heartbeatDatagram(uint32_t& length);
// Own address AND own netmask as last configured; 0 while unknown.
uint32_t heartbeatLocalSubnet();
