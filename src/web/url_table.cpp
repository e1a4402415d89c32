#include "web/url_table.h"

#include <cstring>

#include "log/log_channel.h"
#include "web/device_endpoints.h"
#include "web/event_endpoint.h"
#include "web/file_endpoints.h"
#include "web/settings_endpoints.h"
#include "web/takelist_endpoints.h"
#include "web/transport_endpoints.h"

namespace {

UrlTable theTable{};

} // namespace

UrlTable& urlTable() { return theTable; }

void registerUrl(UrlTable& table, const char* path, EndpointHandler handler, bool takesWebData)
{
    if (table.count >= 0 && table.count < kUrlSlots)
        table.slots[table.count] = UrlEntry{path, handler, takesWebData};
    table.count += 1;
}

void initUrlVector(UrlTable& table)
{
    table = UrlTable{};
    table.count = 1;
    registerUrl(table, "/brambleworks/devtbl", devtblHandler, false);
    registerUrl(table, "/brambleworks/tmcode", tmcodeHandler, false);
    registerUrl(table, "/brambleworks/framerate", framerateHandler, false);
    registerUrl(table, "/brambleworks/transport", transportHandler, false);
    registerUrl(table, "/brambleworks/settransport", setTransportHandler, false);
    registerUrl(table, "/brambleworks/getsettings", getSettingsHandler, false);
    // Before setsetting, which it begins with.
    registerUrl(table, "/brambleworks/setsettinglink", setSettingLinkHandler, false);
    registerUrl(table, "/brambleworks/setsetting", setSettingHandler, false);
    registerUrl(table, "/brambleworks/linksetting", linkSettingHandler, false);
    registerUrl(table, "/brambleworks/update", updateHandler, false);
    registerUrl(table, "/brambleworks/gettakelist", getTakeListHandler, false);
    registerUrl(table, "/brambleworks/gettlentry", getTlEntryHandler, false);
    registerUrl(table, "/brambleworks/invoke", invokeHandler, false);
    registerUrl(table, "/brambleworks/filedetails", fileDetailsHandler, true);
    registerUrl(table, "/brambleworks/filetracks", fileTracksHandler, true);
    registerUrl(table, "/brambleworks/getlistsetting", getListSettingHandler, true);
    registerUrl(table, "/brambleworks/setlistsetting", setListSettingHandler, false);
    registerUrl(table, "/brambleworks/filecopy", fileCopyHandler, false);
    if (table.count > kUrlSlots)
        logLine('i', "initUrlVector array error\n");
}

void initUrlVector() { initUrlVector(theTable); }

int32_t findEndpoint(const UrlTable& table, const char* uri)
{
    if (uri == nullptr)
        return 0;
    int32_t end = table.count < kUrlSlots ? table.count : kUrlSlots;
    for (int32_t slot = 1; slot < end; ++slot) {
        const char* path = table.slots[slot].path;
        if (path != nullptr && strncmp(uri, path, strlen(path)) == 0)
            return slot;
    }
    return 0;
}
