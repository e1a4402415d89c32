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
    if (table.count >= 0 && table.count < kUrlSlots)
        table.slots[table.count] = UrlEntry{path, handler, takesWebData, logged};
    table.count += 1;
}

void urlTableInit(UrlTable& table)
{
    table = UrlTable{};
    table.count = 1;
    urlTableRegister(table, "/brambleworks/devtbl", devtblHandler, false);
    urlTableRegister(table, "/brambleworks/tmcode", tmcodeHandler, false);
    urlTableRegister(table, "/brambleworks/framerate", framerateHandler, false);
    urlTableRegister(table, "/brambleworks/transport", transportHandler, false);
    urlTableRegister(table, "/brambleworks/settransport", setTransportHandler, false);
    urlTableRegister(table, "/brambleworks/getsettings", getSettingsHandler, false);
    // Before setsetting, which it begins with.
    urlTableRegister(table, "/brambleworks/setsettinglink", setSettingLinkHandler, false);
    urlTableRegister(table, "/brambleworks/setsetting", setSettingHandler, false);
    urlTableRegister(table, "/brambleworks/linksetting", linkSettingHandler, false);
    urlTableRegister(table, "/brambleworks/update", updateHandler, false);
    urlTableRegister(table, "/brambleworks/gettakelist", getTakeListHandler, false);
    urlTableRegister(table, "/brambleworks/gettlentry", getTlEntryHandler, false);
    urlTableRegister(table, "/brambleworks/invoke", invokeHandler, false);
    urlTableRegister(table, "/brambleworks/filedetails", fileDetailsHandler, true);
    urlTableRegister(table, "/brambleworks/filetracks", fileTracksHandler, true);
    urlTableRegister(table, "/brambleworks/getlistsetting", getListSettingHandler, true);
    urlTableRegister(table, "/brambleworks/setlistsetting", setListSettingHandler, false);
    urlTableRegister(table, "/brambleworks/filecopy", fileCopyHandler, false);
    // Additions: answered by the daemon alone, and not logged themselves.
    urlTableRegister(table, "/brambleworks/log", logHandler, false, false);
    urlTableRegister(table, "/brambleworks/status", statusHandler, false, false);
    if (table.count > kUrlSlots)
        logLine('i', "initUrlVector array error\n");
}

int32_t urlTableFind(const UrlTable& table, const char* uri)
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
