// The link state of the Ethernet switch's two ports ("lan1", "lan2"), read
// from each port's PHY status register, so the host can tell the user
// whether a cable is plugged in.
#pragma once

#include <cstdint>

struct SwitchPoller {
    int socket = -1; // the handle for the register requests; -1 when closed
    bool supported = false;
};

constexpr uint16_t kSwitchStatusRegister = 1;
constexpr uint16_t kSwitchLinkUp = 0x0004;

// Opens the handle and probes lan1; false on a board without the switch,
// which is then never polled.
bool switchPollInit();
// One tick's poll with change detection: a successful poll that differs from
// lastState becomes the new lastState and is built into packet as with
// switchPollNotifyCable. 0 when there is nothing to send.
uint32_t switchPollCheckChange(bool& lastState, uint8_t* packet);
void switchPollClose();

// Test hooks: exported for the tests; no other room calls these.
SwitchPoller& switchPoller();
// Back to the state before start-up; the handle, if open, is closed.
void switchPollReset();
// The port's PHY status register: port 0 is lan1 (PHY 0), port 1 lan2 (PHY 3).
bool switchPollReadStatus(uint32_t port, uint16_t& value);
// Connected when either port has link. False when any read failed; the
// caller then keeps the state it had.
bool switchPollCableState(bool& connected);
// Logs the new state and builds rxCableConnectChanged in packet; returns its
// size for the caller to write to the host (0 if it could not be built).
uint32_t switchPollNotifyCable(bool connected, uint8_t* packet);
