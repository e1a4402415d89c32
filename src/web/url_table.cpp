/*
 * Fills the single URL table in slot order at start-up and finds a request URI's endpoint by
 * prefix. Registration only appends: count starts at 1 so that slot 0 stays the "no endpoint"
 * index, and it keeps counting past the last slot so urlTableInit can report an overflow once all
 * registrations are done. urlTableFind scans only stored slots and returns the first whose path
 * begins the URI.
 */
#include "web/url_table.h"

#include <cstring>

#include "log/log_channel.h"
#include "web/device_endpoints.h"
#include "web/event_endpoint.h"
#include "web/file_endpoints.h"
#include "web/log_endpoint.h"
#include "web/settings_endpoints.h"
#include "web/status_endpoint.h"
#include "web/takelist_endpoints.h"
#include "web/transport_endpoints.h"

namespace {

UrlTable theTable{};

} // namespace

UrlTable& urlTable() { return theTable; }

void urlTableRegister(UrlTable& table, const char* path, EndpointHandler handler, bool takesWebData, bool logged)
{
    // The count>=0 test means a negative count stores nothing, and the count still moves on.
    if (table.count >= 0 && table.count < kUrlSlots)
        table.slots[table.count] = UrlEntry{path, handler, takesWebData, logged};
    table.count += 1;
}

void urlTableInit(UrlTable& table)
{
    // Earlier registrations are wiped, so calling this again gives the same 20 entries rather than
    // 40.
    table = UrlTable{};
    table.count = 1;
    urlTableRegister(table, "/brambleworks/devtbl", endpointDevtbl, false);
    urlTableRegister(table, "/brambleworks/tmcode", endpointTmcode, false);
    urlTableRegister(table, "/brambleworks/framerate", endpointFramerate, false);
    urlTableRegister(table, "/brambleworks/transport", endpointTransport, false);
    urlTableRegister(table, "/brambleworks/settransport", endpointSetTransport, false);
    urlTableRegister(table, "/brambleworks/getsettings", endpointGetSettings, false);
    // Before setsetting, which it begins with.
    urlTableRegister(table, "/brambleworks/setsettinglink", endpointSetSettingLink, false);
    urlTableRegister(table, "/brambleworks/setsetting", endpointSetSetting, false);
    urlTableRegister(table, "/brambleworks/linksetting", endpointLinkSetting, false);
    urlTableRegister(table, "/brambleworks/update", endpointUpdate, false);
    urlTableRegister(table, "/brambleworks/gettakelist", endpointGetTakeList, false);
    urlTableRegister(table, "/brambleworks/gettlentry", endpointGetTlEntry, false);
    urlTableRegister(table, "/brambleworks/invoke", endpointInvoke, false);
    urlTableRegister(table, "/brambleworks/filedetails", endpointFileDetails, true);
    urlTableRegister(table, "/brambleworks/filetracks", endpointFileTracks, true);
    urlTableRegister(table, "/brambleworks/getlistsetting", endpointGetListSetting, true);
    urlTableRegister(table, "/brambleworks/setlistsetting", endpointSetListSetting, false);
    urlTableRegister(table, "/brambleworks/filecopy", endpointFileCopy, false);
    // Additions: answered by the daemon alone, and not logged themselves.
    urlTableRegister(table, "/brambleworks/log", endpointLog, false, false);
    urlTableRegister(table, "/brambleworks/status", endpointStatus, false, false);
    // With 20 registrations, count ends at 21, under the 32 slots.
    if (table.count > kUrlSlots)
        logLine('i', "initUrlVector array error\n");
}

int32_t urlTableFind(const UrlTable& table, const char* uri)
{
    if (uri == nullptr)
        return 0;
    // A count past 32 is clamped so the scan never reads beyond the array. For example,
    // "/brambleworks/settransport?ff16" matches slot 5, and the front end takes "ff16" after the
    // separator as its parameters.
    int32_t end = table.count < kUrlSlots ? table.count : kUrlSlots;
    for (int32_t slot = 1; slot < end; ++slot) {
        const char* path = table.slots[slot].path;
        if (path != nullptr && strncmp(uri, path, strlen(path)) == 0)
            return slot;
    }
    return 0;
}
