// Timecode, frame rate and transport: reading them and driving the transport.
#pragma once

#include <cstdint>

constexpr uint32_t kTransportTextSize = 16; // 15 characters and a zero
// HandlerState while /transport waits for each of its two answers.
constexpr int32_t kAwaitTransportState = 't';
constexpr int32_t kAwaitFileName = 'f';

struct TransportState {
    // The state text of the first answer, kept for the page built at the second.
    char transportText[kTransportTextSize];
};

TransportState& transportState();

int32_t tmcodeHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t framerateHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t transportHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t setTransportHandler(int32_t step, uint8_t* packet, char* parameters);
