// The host's named settings: reading a list of them with their link flags,
// changing a value, and changing a link flag. These speak the two setting
// packet classes, not MethodCalls.
#pragma once

#include <cstdint>

constexpr uint32_t kSettingsTextSize = 1024;  // parameter text of at most 1023 characters
constexpr uint32_t kSettingsStoreSize = 1024; // the answers' value texts, terminators included
constexpr int32_t kMaxSettingNames = 32;

// What one /getsettings request collects between its queries; rebuilt at
// every step 0.
struct SettingsWorkspace {
    char text[kSettingsTextSize]; // the parameter text, cut into names in place
    char store[kSettingsStoreSize];
    uint32_t storePosition;
    char* names[kMaxSettingNames];
    char* subIndex[kMaxSettingNames]; // the text after a name's '/', or nullptr
    const char* values[kMaxSettingNames];
    uint8_t linked[kMaxSettingNames];
    int32_t count;
};

SettingsWorkspace& settingsWorkspace();

int32_t getSettingsHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t setSettingHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t linkSettingHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t setSettingLinkHandler(int32_t step, uint8_t* packet, char* parameters);
