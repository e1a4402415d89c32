// Traffic between the local host and other units: host requests carried to
// a peer and its reply handed back, peer requests handed to the host and
// its reply carried back, the two request deadlines, and the device-table
// observer that keeps the host's mirror of the table.
#pragma once

#include <cstdint>

#include "discovery/device_table.h"
#include "hostlink/clink_packet.h"

// Raises the network settings' address report, so that the next tick tells
// the host the unit's addresses again. Set at start-up.
extern void (*addressReportRequest)();

// A packet from the host for destination id 2 and up, read into hostBuffer
// behind its envelope area.
void routeHostPacketToPeer();
// The server socket is readable: a request from a peer.
void onZmqServerEvent();
// The pending remote request's socket is readable: the peer's reply.
void onZmqClientEvent();
// After a pass's handlers: the remote deadline first, then the inbound one.
void checkRequestDeadlines();
// Turns the received message in place into a status reply to its sender
// and sends it on the server socket.
bool replyToPeer(uint8_t* message, ClinkStatus status);
// The device-table observer: deviceOnline or deviceOffline to the host.
void notifyDeviceChange(int32_t index, const DeviceEntry& entry, bool online);
