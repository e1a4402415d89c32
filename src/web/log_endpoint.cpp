#include "web/log_endpoint.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/log_channel.h"
#include "web/endpoint.h"
#include "web/page.h"

namespace {

constexpr const char* kAfterForm = "after=";
// What the page's tail may need once the lines are in: ,"More":true.
constexpr uint32_t kTailRoom = 12;

// Everything of a line's item but its text, which goes between these two.
void itemHead(const LogRingLine& line, char* head, size_t size)
{
    char level[2] = {line.level, 0};
    // The level is one of the log's own characters; anything else shows as '?'.
    if (level[0] < 'a' || level[0] > 'z')
        level[0] = '?';
    snprintf(head, size, "{\"Line\":%" PRIu64 ",\"Time\":%" PRId64 ",\"Level\":\"%s\",\"Text\":\"", line.number,
             line.timeMs, level);
}

const char* itemTail(bool cut) { return cut ? "\",\"Cut\":true}" : "\"}"; }

// The bytes a line's item takes in the page, comma included.
uint32_t itemSize(const LogRingLine& line)
{
    char head[96];
    itemHead(line, head, sizeof head);
    uint32_t text = 0;
    pageEscapedFit(line.text, UINT32_MAX, text);
    return 1 + static_cast<uint32_t>(strlen(head)) + text + static_cast<uint32_t>(strlen(itemTail(line.cut)));
}

bool appendLine(PageBuffer& page, const LogRingLine& line)
{
    char head[96];
    itemHead(line, head, sizeof head);
    pageBegin(page);
    pageAppend(page, head);
    pageAppendEscaped(page, line.text);
    pageAppend(page, itemTail(line.cut));
    return pageEnd(page);
}

// A line no page holds whole: its text cut to what the page has room for.
void appendLineCut(PageBuffer& page, const LogRingLine& line)
{
    static LogRingLine cut;
    cut = line;
    cut.cut = true;
    cut.text[0] = 0;
    uint32_t room = pageRoom(page);
    uint32_t fixed = itemSize(cut);
    uint32_t written = 0;
    size_t n = room > fixed ? pageEscapedFit(line.text, room - fixed, written) : 0;
    memcpy(cut.text, line.text, n);
    cut.text[n] = 0;
    appendLine(page, cut);
}

// The first line of the newest run that fits the page's room.
uint64_t firstOfNewest(const LogRing& ring, uint32_t room)
{
    uint64_t newest = logRingNewest(ring);
    uint64_t first = newest;
    uint32_t used = 0;
    for (uint64_t n = newest; n >= logRingOldest(ring) && n > 0; --n) {
        used += itemSize(*logRingLine(ring, n));
        if (used > room)
            break;
        first = n;
    }
    return first;
}

} // namespace

int32_t endpointLog(WebRequest& request, uint8_t*)
{
    PageBuffer& page = request.page;
    const LogRing& ring = logRing();
    const char* parameters = request.parameters ? request.parameters : "";
    uint64_t newest = logRingNewest(ring);
    bool following = strncmp(parameters, kAfterForm, strlen(kAfterForm)) == 0;
    uint64_t after = following ? endpointCursorNumber(parameters + strlen(kAfterForm)) : 0;
    // A number past the newest comes from before the daemon started again:
    // such a client gets the newest lines, as a new one does.
    if (after > newest)
        following = false;

    pageExpectCuts(page);
    if (!pageOpen(page, "{", "}"))
        return 0;
    pageBegin(page);
    pageAppend(page, "\"Lines\":[");
    if (!pageEndOpening(page, "]"))
        return 0;
    pageKeepRoom(page, kTailRoom);
    uint64_t first = following ? after + 1 : firstOfNewest(ring, pageRoom(page));
    if (first < logRingOldest(ring))
        first = logRingOldest(ring);
    bool more = false;
    for (uint64_t n = first; n <= newest; ++n) {
        const LogRingLine& line = *logRingLine(ring, n);
        if (appendLine(page, line))
            continue;
        if (n == first)
            appendLineCut(page, line);
        more = n < newest || n != first;
        break;
    }
    pageClose(page);
    pageGiveRoom(page, kTailRoom);
    if (more && following) {
        pageBegin(page);
        pageAppend(page, "\"More\":true");
        pageEnd(page);
    }
    pageClose(page);
    return 0;
}
