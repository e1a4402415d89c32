// Files and stored lists: file details and tracks and a stored list, which
// the host sends as WebData packets after its reply; storing a list in
// chunks; starting a file copy.
#pragma once

#include <cstdint>

constexpr uint32_t kListNameSize = 33; // 32 characters and a zero

struct FileEndpointsState {
    // The list name of the /getlistsetting or /setlistsetting request in progress.
    char listName[kListNameSize];
    // Where the items of the next /setlistsetting chunk begin, inside the
    // request's parameter text.
    char* listCursor;
    // Of the asynchronous request in progress: whether the page's opening
    // has been written, and whether an item has.
    bool opened;
    bool anyItem;
};

FileEndpointsState& fileEndpointsState();

int32_t fileDetailsHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t fileTracksHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t getListSettingHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t setListSettingHandler(int32_t step, uint8_t* packet, char* parameters);
int32_t fileCopyHandler(int32_t step, uint8_t* packet, char* parameters);
