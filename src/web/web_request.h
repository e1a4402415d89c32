// One browser request, from its accept to its finished page: where its
// conversation with the host stands, what its endpoint keeps between the
// steps, and its page. The web front end owns the one record and hands it to
// the endpoint's handler at every step.
#pragma once

#include <cstdint>

#include "web/page.h"

constexpr uint32_t kWebTransportTextSize = 16; // 15 bytes and a zero
constexpr uint32_t kWebListNameSize = 33;      // 32 bytes and a zero
constexpr uint32_t kWebSettingsTextSize = 1024;  // parameter text of at most 1023 characters
constexpr uint32_t kWebSettingsStoreSize = 1024; // the answers' value texts, terminators included
constexpr int32_t kWebMaxSettingNames = 32;

// /devtbl: the walk over the host's device list.
struct DeviceWalk {
    int32_t deviceCount;
};

// /transport: the state text of the first answer, kept for the page built
// at the second.
struct TransportScrap {
    char transportText[kWebTransportTextSize];
};

// /filedetails, /filetracks, /getlistsetting and /setlistsetting.
struct ListScrap {
    char listName[kWebListNameSize];
    // Where the items of the next /setlistsetting chunk begin, inside the
    // request's parameter text.
    char* listCursor;
    // Whether the page's opening has been tried, and whether it is in the page.
    bool opened;
    bool shown;
};

// /getsettings: what the request collects between its queries; rebuilt at
// its step 0.
struct SettingsWorkspace {
    char text[kWebSettingsTextSize]; // the parameter text, cut into names in place
    char store[kWebSettingsStoreSize];
    uint32_t storePosition;
    char* names[kWebMaxSettingNames];
    char* subIndex[kWebMaxSettingNames]; // the text after a name's '/', or nullptr
    const char* values[kWebMaxSettingNames];
    uint8_t linked[kWebMaxSettingNames];
    int32_t count;
};

struct WebRequest {
    bool busy;             // from its accept until its page is finished
    int32_t endpointIndex; // UrlTable slot; 0 when no endpoint is attached
    int32_t step;          // the step the handler's next call gets
    int32_t idleTicks;     // 500-ms ticks since the accept or the last delivery
    // The URI behind the path and one separator, taken again before every
    // handler call; a handler may cut and decode it in place, and the later
    // steps see those changes.
    char* parameters;
    char noParameters[1]; // the parameter text of a URI that ends at its path
    // What /gettakelist waits for (the handle, or the list), which depends
    // on what was cached at step 0; the other multi-step endpoints know
    // their place from the step. Set at step 0.
    int32_t handlerState;
    DeviceWalk devices;
    TransportScrap transport;
    ListScrap lists;
    SettingsWorkspace settings;
    PageBuffer page;
};
