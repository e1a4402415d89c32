// A web conversation: a browser's request URI, then the host's packets for
// the request, each read and routed by the daemon's own onSerialEvent, so
// the web front end and the endpoint behind the URI handle them as they
// would on a unit.
//
// Input: the request URI up to the first newline, then packets, each
// (selector, length, content):
//   selector bit 0   0: the host's answer to the web front end (destination
//                       1); the content is the packet from its class byte on
//                    1: a WebData packet (destination 0, class 233); the
//                       content is the packet from its flag byte on
//   selector bit 1   a quiet tick passes before the packet (eleven in a
//                    row end the request with the time-out page)
// The harness adds header and check bytes. After the last packet the ticks
// run until the request has ended.
//
// What must hold: the browser gets exactly one whole page: the header
// block, then an empty body, JSON, or for the two bare-text endpoints any
// text, always in UTF-8 and never beyond the page's size limit, also when
// the host's answers would fill more than a page; every WebData packet is answered with one status reply; every
// packet for the host is a whole frame. And the daemon may not read bytes
// the host did not send: every input runs twice, once with zeros and once
// with 0xA5 behind each packet in the buffer the serial reader fills, and
// both runs must send the host the same packets and the browser the same
// page.

#include <cstring>
#include <string>
#include <vector>

#include "core/forwarder.h"
#include "core/host_routing.h"
#include "hostlink/clink_packet.h"
#include "support/fuzz_support.h"
#include "support/codec.h"
#include "web/page.h"
#include "web/url_table.h"
#include "web/web_front.h"

namespace {

using fuzz::Bytes;

constexpr size_t kLongestUri = 4096;
constexpr int kSelectWebData = 1;
constexpr int kSelectQuietTick = 2;

struct Packet {
    uint8_t selector;
    Bytes content;
};

struct Conversation {
    std::string uri;
    std::vector<Packet> packets;
};

struct Outcome {
    std::vector<Bytes> toHost;
    std::string page;
};

Conversation parse(const uint8_t* data, size_t size)
{
    Conversation c;
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
    size_t uriEnd = newline ? static_cast<size_t>(newline - data) : size;
    // A URI is text: it ends at a NUL as it would in the request's environment.
    size_t textEnd = strnlen(reinterpret_cast<const char*>(data), uriEnd);
    c.uri.assign(reinterpret_cast<const char*>(data), textEnd < kLongestUri ? textEnd : kLongestUri);
    size_t at = newline ? uriEnd + 1 : size;
    while (at + 2 <= size) {
        Packet p;
        p.selector = data[at];
        size_t length = data[at + 1];
        at += 2;
        size_t available = size - at < length ? size - at : length;
        p.content.assign(data + at, data + at + available);
        at += available;
        c.packets.push_back(p);
    }
    return c;
}

Bytes frameOf(const Packet& p)
{
    if (p.selector & kSelectWebData) {
        Bytes fromClass{233};
        fromClass.insert(fromClass.end(), p.content.begin(), p.content.end());
        return codec::hostFrame(0, 0, 0, fromClass);
    }
    return codec::hostFrame(1, 0, 0, p.content);
}

Outcome run(const Conversation& c, uint8_t tail)
{
    Outcome out;
    fuzz::resetWebRooms();
    fuzz::clearHostReceived();
    fuzz::takeStdout();
    fuzz::setReadTail(tail, hostRoutingBuffer().bytes, kMessageBufferBytes);

    fuzz::WebServerSide browser;
    browser.ask(c.uri);
    webAccept();
    for (const Packet& p : c.packets) {
        if (p.selector & kSelectQuietTick)
            webTick();
        size_t before = fuzz::hostReceived().size();
        fuzz::hostSends(frameOf(p));
        onSerialEvent();
        if (fuzz::serialPending() != 0)
            fuzz::fail("a whole packet was not read from the line");
        if (p.selector & kSelectWebData) {
            const std::vector<Bytes>& sent = fuzz::hostReceived();
            if (sent.size() != before + 1)
                fuzz::fail("a WebData packet was answered with %zu packets", sent.size() - before);
            const Bytes& reply = sent.back();
            if (reply[5] != 240 || (reply[6] != 0 && reply[6] != 7))
                fuzz::fail("a WebData packet was answered with class %u status %u", reply[5], reply[6]);
        }
    }
    for (int tick = 0; tick < 12 && webBusy(); ++tick)
        webTick();
    if (webBusy())
        fuzz::fail("the request is still in progress after its time-out");
    if (!browser.answer(out.page))
        fuzz::fail("the browser got no complete page");
    out.toHost = fuzz::hostReceived();
    fuzz::takeStdout();
    return out;
}

void checkPage(const Conversation& c, const Outcome& out)
{
    size_t header = strlen(kWebHeaderBlock);
    if (out.page.size() >= kPageContentLimit)
        fuzz::fail("a page of %zu bytes passed its limit", out.page.size());
    if (out.page.compare(0, header, kWebHeaderBlock) != 0)
        fuzz::fail("the page does not begin with the header block");
    const char* body = out.page.c_str() + header;
    size_t length = out.page.size() - header;
    int32_t slot = urlTableFind(urlTable(), c.uri.c_str());
    if (slot == 0) {
        if (length != 0)
            fuzz::fail("a URI that names no endpoint got a body of %zu bytes", length);
        return;
    }
    bool bareText = strcmp(urlTable().slots[slot].path, "/brambleworks/tmcode") == 0 ||
                    strcmp(urlTable().slots[slot].path, "/brambleworks/framerate") == 0;
    if (bareText && !fuzz::isUtf8(body, length))
        fuzz::fail("%s answered with bare text that is not UTF-8", urlTable().slots[slot].path);
    if (length == 0 || bareText)
        return;
    if (!fuzz::isJson(body, length))
        fuzz::fail("%s answered with a body that is not JSON: %.*s", urlTable().slots[slot].path,
                   static_cast<int>(length), body);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::joinRooms();
    fuzz::openWebFront();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Conversation c = parse(data, size);
    Outcome zeros = run(c, 0x00);
    checkPage(c, zeros);
    Outcome pattern = run(c, 0xA5);
    if (pattern.page != zeros.page)
        fuzz::fail("the page depends on bytes the host did not send:\n  %s\n  %s", zeros.page.c_str(),
                   pattern.page.c_str());
    if (pattern.toHost != zeros.toHost)
        fuzz::fail("what the host is sent depends on bytes it did not send");
    return 0;
}
