/*
 * Runs the web front end in-process against a FastCGI client on a loopback port and plays the
 * host's part. Each packet the front end sends is caught by recordWrite into written, and replies
 * and WebData are fed back through webOnReply and webOnData in buffers built by HostMessage.
 * webAccept takes one connection while no request is in progress, and webTick counts the host's
 * silence. The tests check one-at-a-time service, the eleven-tick timeout, the page limit that
 * keeps JSON whole, WebData refusals, accept failures, logging and shutdown. written and logged
 * are globals cleared in SetUp.
 */
#include "web/web_front.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/log_channel.h"
#include "support/fcgi_client.h"
#include "support/json_value.h"
#include "support/rooms.h"
#include "support/codec.h"
#include "web/page.h"
#include "web/takelist_endpoints.h"
#include "web/url_table.h"

namespace {

using namespace codec;

// Every page starts with this header, so an answer with an empty body equals it exactly.
const std::string kHeader = "Access-Control-Allow-Origin: *\r\n\r\n";

// What recordWrite saw at each host write: the envelope kind and message length, a copy of the
// packet, and the buffer's address, which is only compared to tell which buffer a packet left
// from.
struct Written {
    uint8_t kind;
    uint16_t messageLength;
    Bytes packet;
    const uint8_t* message;
};

// Globals, since webSetHostWriter takes a plain function with no state of its own.
std::vector<Written> written;
std::vector<std::string> logged;

// Copies the packet when it is written, so later writes into the same buffer cannot change the
// record; a length below one gives an empty copy, and the length is returned as the write's
// result.
ssize_t recordWrite(uint8_t* message)
{
    int32_t n = envelopePacketLength(message);
    written.push_back(Written{envelopeKind(message), envelopeMessageLength(message),
                              bytesOf(envelopePacket(message), n > 0 ? static_cast<size_t>(n) : 0), message});
    return n;
}

// The level character is dropped; only the text is kept for matching.
void recordLog(char, const char* text) { logged.emplace_back(text); }

// The host buffer as the core hands it over: the packet read behind the
// envelope area, stamped with kind 3 and the message length.
struct HostMessage {
    MessageBuffer buffer{};
    explicit HostMessage(const Bytes& packet)
    {
        memcpy(envelopePacket(buffer.bytes), packet.data(), packet.size());
        envelopeInit(buffer.bytes, EnvelopeHostRequest);
        // The message length counts the envelope as well as the packet.
        envelopeSetMessageLength(buffer.bytes, static_cast<uint32_t>(kEnvelopeSize + packet.size()));
    }
    uint8_t* bytes() { return buffer.bytes; }
    // Reads back n bytes of the packet area, where webOnData leaves its answer.
    Bytes packet(int32_t n) const { return bytesOf(envelopePacket(buffer.bytes), static_cast<size_t>(n)); }
};

class WebFrontTest : public testing::Test {
protected:
    uint16_t port = 0;

    void SetUp() override
    {
        written.clear();
        logged.clear();
        resetAllRooms();
        std::string printed;
        // A port of 0 means the front end could not be started; what it printed is shown with the
        // failure.
        port = fcgi::frontEndOnFreePort(printed);
        ASSERT_NE(port, 0) << printed;
        EXPECT_EQ(printed, "MAX Page size = 16384\n");
        // From here on, every host write lands in written.
        webSetHostWriter(recordWrite);
    }

    void TearDown() override
    {
        // Rooms and the log are reset after each test, so a log opened or captured by one test
        // does not reach the next.
        resetAllRooms();
        logReset();
    }

    // Connects, sends the request and lets the front end accept it.
    void request(fcgi::Client& client, const char* uri)
    {
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(client.send(uri));
        client.listen();
        webAccept();
    }

    std::string response(fcgi::Client& client)
    {
        std::string out;
        // A missing or incomplete response fails the test.
        EXPECT_TRUE(client.wait(out)) << "no complete response";
        return out;
    }

    // Wraps the packet as the core would and delivers it as the host's reply to the request in
    // progress.
    void reply(const Bytes& packet)
    {
        HostMessage host(packet);
        webOnReply(host.bytes());
    }
};

TEST_F(WebFrontTest, SetUpOnlyOnce)
{
    // SetUp already listens, so both set-ups refuse a second run.
    EXPECT_GT(webSocket(), 0);
    EXPECT_EQ(urlTable().count, 21);
    EXPECT_FALSE(webInit(kWebFastcgiPath)) << "already listening";
    EXPECT_EQ(webFastcgiSetUp("127.0.0.1:1"), -1) << "the FastCGI set-up runs once";
}

TEST_F(WebFrontTest, PortThatIsTakenFailsTheSetUpAndTheProcessGoesOn)
{
    // Drops the listening socket so webInit can run again, this time on a port another socket
    // holds.
    webReset();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    std::string path = "127.0.0.1:" + std::to_string(port);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(webInit(path.c_str()));
    // The failure is printed, webSocket is -1, and the test process goes on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open fcgx socket error");
    EXPECT_EQ(webSocket(), -1);
    close(holder);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(webInit(path.c_str())) << "once the port is free";
    // Discards what the successful set-up printed.
    testing::internal::GetCapturedStdout();
}

TEST_F(WebFrontTest, PathThatMatchesNothingIsAnsweredAtOnceWithAnEmptyBody)
{
    // nullptr sends no REQUEST_URI at all.
    const char* uris[] = {"/brambleworks/nothing", "/index.html", "/brambleworks/", "", nullptr};
    for (const char* uri : uris) {
        fcgi::Client client;
        request(client, uri);
        EXPECT_FALSE(webBusy());
        EXPECT_EQ(response(client), kHeader) << (uri ? uri : "(no REQUEST_URI)");
    }
    EXPECT_TRUE(written.empty()) << "nothing goes to the host";
}

TEST_F(WebFrontTest, TimecodeRoundTrip)
{
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    ASSERT_EQ(written.size(), 1u);
    Bytes expected = call("RemoteApi", "displayedTimecode()");
    EXPECT_EQ(written[0].kind, EnvelopeWebRequest);
    // The packet is the RemoteApi call plus two trailing bytes, which the comparisons leave out;
    // the message length is kEnvelopeSize + call size + 2.
    EXPECT_EQ(written[0].messageLength, kEnvelopeSize + expected.size() + 2);
    EXPECT_EQ(hex(Bytes(written[0].packet.begin(), written[0].packet.end() - 2)), hex(expected));
    EXPECT_EQ(written[0].message, webFront().webBuffer.bytes) << "the first packet is built in the web buffer";
    EXPECT_TRUE(webBusy());
    EXPECT_FALSE(client.answered(20)) << "nothing is answered before the host";

    // The reply's string becomes the whole body.
    reply(ok({str("01:00:00:12")}));
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader + "01:00:00:12");
}

TEST_F(WebFrontTest, LaterPacketsLeaveFromTheHostBuffer)
{
    fcgi::Client client;
    request(client, "/brambleworks/transport");
    HostMessage state(ok({str("Play")}));
    // The Transport reply triggers the second call, written into the same buffer the reply arrived
    // in.
    webOnReply(state.bytes());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].message, state.bytes());
    EXPECT_EQ(written[1].kind, EnvelopeWebRequest);
    EXPECT_EQ(hex(Bytes(written[1].packet.begin(), written[1].packet.end() - 2)),
              hex(call("RemoteApi", "currentFileName()")));
    reply(ok({str("Take001.wav")}));
    // Both answers are joined into one JSON object.
    EXPECT_EQ(response(client), kHeader + R"({"Transport":"Play","FileName":"Take001.wav"})");
}

TEST_F(WebFrontTest, SecondRequestIsServedOnlyAfterTheFirst)
{
    fcgi::Client first;
    fcgi::Client second;
    request(first, "/brambleworks/tmcode");
    ASSERT_TRUE(second.connectTo(port));
    ASSERT_TRUE(second.send("/brambleworks/framerate"));
    second.listen();
    webAccept(); // busy: returns at once and leaves the connection queued
    EXPECT_EQ(written.size(), 1u);
    EXPECT_FALSE(second.answered(20));

    reply(ok({str("10:00:00:00")}));
    EXPECT_EQ(response(first), kHeader + "10:00:00:00");
    // Finishing the first request does not pick up the queued one; only the next webAccept does.
    EXPECT_FALSE(second.answered(20));

    webAccept();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(hex(Bytes(written[1].packet.begin(), written[1].packet.end() - 2)),
              hex(call("RemoteApi", "displayedFrameRate()")));
    reply(ok({str("25")}));
    EXPECT_EQ(response(second), kHeader + "25");
}

TEST_F(WebFrontTest, ListeningSocketIsPolledOnlyWhileNoRequestIsInProgress)
{
    // While idle the listener is polled; while a request is open the descriptor is -1, so the loop
    // does not try to accept.
    EXPECT_EQ(webPollDescriptor(), webSocket());
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    EXPECT_EQ(webPollDescriptor(), -1);
    reply(ok({str("01:00:00:00")}));
    EXPECT_EQ(webPollDescriptor(), webSocket());
    response(client);
}

TEST_F(WebFrontTest, SilentHostGetsTheTimeoutPageOnTheEleventhTick)
{
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    // Ten ticks of silence keep the request open; the eleventh ends it.
    for (int tick = 1; tick <= 10; ++tick) {
        webTick();
        ASSERT_TRUE(webBusy()) << "tick " << tick;
    }
    EXPECT_FALSE(client.answered(20));
    webTick();
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader + R"({"Error":"Request timeout"})");

    // The late answer finds no request and is dropped.
    reply(ok({str("01:00:00:00")}));
    // The late reply sends no next packet.
    EXPECT_EQ(written.size(), 1u);
}

TEST_F(WebFrontTest, EveryDeliveryRestartsTheCount)
{
    fcgi::Client client;
    request(client, "/brambleworks/transport");
    // Nine ticks, then a delivery: the count starts over, so ten more ticks still keep the
    // request, and only the eleventh after the reply times out.
    for (int tick = 0; tick < 9; ++tick)
        webTick();
    reply(ok({str("Play")}));
    for (int tick = 1; tick <= 10; ++tick)
        webTick();
    EXPECT_TRUE(webBusy());
    webTick();
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader + R"({"Error":"Request timeout"})");
}

TEST_F(WebFrontTest, RequestAcceptedAfterALongIdleSpellHasItsFullTime)
{
    // Idle ticks of every phase of the count before the accept: each request
    // still has ten quiet ticks (5 to 5.5 s) for each answer.
    for (int idle : {7, 10, 11 + 7, 500}) {
        SCOPED_TRACE(idle);
        written.clear();
        // The idle ticks run before any accept; 18 is one full cycle of eleven plus 7.
        for (int tick = 0; tick < idle; ++tick)
            webTick();
        fcgi::Client first;
        fcgi::Client second;
        request(first, "/brambleworks/transport");
        // The second connection waits queued while the first request runs through both its calls.
        ASSERT_TRUE(second.connectTo(port));
        ASSERT_TRUE(second.send("/brambleworks/tmcode"));
        second.listen();
        for (int tick = 0; tick < 10; ++tick)
            webTick();
        ASSERT_TRUE(webBusy()) << "failed before its first answer was due";
        reply(ok({str("Record")}));
        ASSERT_EQ(written.size(), 2u);
        for (int tick = 0; tick < 10; ++tick)
            webTick();
        ASSERT_TRUE(webBusy()) << "failed before its second answer was due";
        reply(ok({str("Take007.wav")}));
        EXPECT_EQ(response(first), kHeader + R"({"Transport":"Record","FileName":"Take007.wav"})");

        // The queued connection is taken only now; its call is the third packet since written was
        // cleared.
        webAccept();
        ASSERT_EQ(written.size(), 3u);
        EXPECT_EQ(hex(Bytes(written[2].packet.begin(), written[2].packet.end() - 2)),
                  hex(call("RemoteApi", "displayedTimecode()")));
        for (int tick = 0; tick < 10; ++tick)
            webTick();
        ASSERT_TRUE(webBusy());
        reply(ok({str("01:00:00:05")}));
        EXPECT_EQ(response(second), kHeader + "01:00:00:05");
    }
}

TEST_F(WebFrontTest, SilentHostAfterAnIdleSpellStillGetsTheEleventhTick)
{
    for (int tick = 0; tick < 11 + 7; ++tick)
        webTick();
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    for (int tick = 0; tick < 10; ++tick)
        webTick();
    EXPECT_TRUE(webBusy());
    webTick();
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader + R"({"Error":"Request timeout"})");
}

TEST_F(WebFrontTest, TimeoutPageNeverFollowsAPartOfTheAnswer)
{
    fcgi::Client client;
    request(client, "/brambleworks/devtbl");
    // A row count of 3 and one row arrive, so the page already holds a partial DevTable.
    reply(ok({i32(3)}));
    reply(ok({list({"a", "b", "c", "d"})}));
    ASSERT_STREQ(pageText(webRequest().page), (kHeader + R"({"DevTable":[["*a","d"])").c_str());
    for (int tick = 0; tick < 11; ++tick)
        webTick();
    // On timeout the partial body is dropped and the page is only the error object.
    EXPECT_EQ(response(client), kHeader + R"({"Error":"Request timeout"})");
}

// An endpoint whose page grows with the host's data, fed more than a page holds.
struct GrowingCase {
    const char* name;
    std::string uri;
    std::vector<Bytes> host; // the host's packets in order: replies, WebData
    std::string full;        // the page's body as it would be without a limit
    int levels;              // how deep objects and arrays may lack pieces
    size_t atLeast;          // bytes of body that must still be there
};

// Two digits with a leading zero: 7 gives "07".
std::string two(int i)
{
    char text[8];
    snprintf(text, sizeof text, "%02d", i);
    return text;
}

GrowingCase settingsCase()
{
    // 32 settings, every fourth (i % 4 == 3) named with "/2"; each Ok reply carries the value and
    // a bool, which the page shows as 0 or 1 under Linked.
    GrowingCase c{"getsettings", "/brambleworks/getsettings?", {}, "", 2, 900};
    std::string values = "{\"Settings\":{";
    std::string linked = "},\"Linked\":{";
    for (int i = 0; i < 32; ++i) {
        std::string name = "SettingNo" + two(i) + (i % 4 == 3 ? "/2" : "");
        c.uri += (i ? "," : "") + name;
        c.host.push_back(ok({str("value-of-setting-" + two(i)), boolean(i % 2)}));
        values += (i ? ",\"" : "\"") + name + "\":\"value-of-setting-" + two(i) + "\"";
        linked += (i ? ",\"" : "\"") + name + "\":" + std::to_string(i % 2);
    }
    c.full = values + linked + "}}";
    return c;
}

GrowingCase devtblCase()
{
    // A row count of 40, then one seven-field row per reply; the page keeps fields 0, 3 and 6 and
    // marks the first row's name with "*".
    GrowingCase c{"devtbl", "/brambleworks/devtbl", {ok({i32(40)})}, "{\"DevTable\":[", 2, 900};
    for (int i = 0; i < 40; ++i) {
        c.host.push_back(ok({list({"Unit " + two(i), "1", "2", "10.0.0.1" + two(i), "online", "", "host-" + two(i)})}));
        c.full += std::string(i ? "," : "") + "[\"" + (i ? "" : "*") + "Unit " + two(i) + "\",\"10.0.0.1" + two(i) +
                  "\",\"host-" + two(i) + "\"]";
    }
    c.full += "]}";
    return c;
}

// The items in WebData packets of ten, after the call's Ok reply.
GrowingCase asyncCase(const char* name, const std::string& uri, const std::string& opening, const char* closing,
                      const std::vector<std::string>& items, const std::vector<std::string>& shown)
{
    GrowingCase c{name, uri, {ok()}, opening, 2, 900};
    for (size_t at = 0; at < items.size(); at += 10) {
        std::vector<std::string> some(items.begin() + static_cast<long>(at),
                                      items.begin() + static_cast<long>(std::min(at + 10, items.size())));
        // Flag 1 on every packet but the last, which gets 2: 50 items give five packets of ten
        // with flags 1, 1, 1, 1, 2.
        c.host.push_back(webData(at + 10 < items.size() ? 1 : 2, some));
    }
    for (size_t i = 0; i < shown.size(); ++i)
        c.full += (i ? "," : "") + shown[i];
    c.full += closing;
    return c;
}

std::vector<GrowingCase> growingCases()
{
    std::vector<GrowingCase> cases{settingsCase(), devtblCase()};
    std::vector<std::string> details, detailsShown, tracks, tracksShown, markers, markersShown;
    for (int i = 0; i < 50; ++i) {
        details.push_back("Key" + two(i) + "|value number " + two(i));
        // Details and tracks are "key|value" pairs that become JSON members; the quotes in the
        // track values must come out escaped.
        detailsShown.push_back("\"Key" + two(i) + "\":\"value number " + two(i) + "\"");
        tracks.push_back("Track " + two(i) + "|Boom \"Mic\"");
        tracksShown.push_back("\"Track " + two(i) + "\":\"Boom \\\"Mic\\\"\"");
        markers.push_back("01:00:00:" + two(i) + " marker");
        markersShown.push_back("\"01:00:00:" + two(i) + " marker\"");
    }
    cases.push_back(asyncCase("filedetails", "/brambleworks/filedetails?Take.wav", "{\"FileDetails\":{", "}}",
                              details, detailsShown));
    cases.push_back(
        asyncCase("filetracks", "/brambleworks/filetracks?1", "{\"FileTracks\":{", "}}", tracks, tracksShown));
    cases.push_back(asyncCase("getlistsetting", "/brambleworks/getlistsetting?Markers", "{\"Markers\":[", "]}",
                              markers, markersShown));

    // Events without values: three bytes each in the reply, fourteen on the page.
    GrowingCase update{"update", "/brambleworks/update", {}, "{", 1, 900};
    std::vector<std::string> events;
    for (int i = 0; i < 80; ++i) {
        // Each event is a code followed by an empty value; code 8 shows as TimeCode and 7 as
        // DevTable.
        events.push_back(i % 2 ? "7" : "8");
        events.push_back("");
        update.full += std::string(i ? "," : "") + (i % 2 ? "\"DevTable\":\"\"" : "\"TimeCode\":\"\"");
    }
    update.host.push_back(ok({list(events)}));
    update.full += "}";
    cases.push_back(update);

    // Strings of control characters and Latin-1 bytes grow sixfold.
    GrowingCase invoke{"invoke", "/brambleworks/invoke?RemoteApi/markers()/0", {}, "{\"ArrayStrings\":[", 2, 900};
    std::vector<std::string> strings;
    for (int i = 0; i < 80; ++i) {
        strings.push_back(i % 2 ? "\x01\xe9" : "\t\xff");
        invoke.full += std::string(i ? "," : "") + (i % 2 ? "\"\\u0001\\u00e9\"" : "\"\\u0009\\u00ff\"");
    }
    invoke.host.push_back(ok({list(strings)}));
    invoke.full += "]}";
    cases.push_back(invoke);

    // The entry is one member: it does not fit, and the object stays whole.
    GrowingCase takes{"gettakelist", "/brambleworks/gettakelist?first", {ok({i32(0x101)})}, "{\"TakeList\":\"", 1, 2};
    for (int i = 0; i < 80; ++i)
        takes.full += std::string(i ? "," : "") + "\\u0001\\u00e9";
    takes.host.push_back(ok({list(strings)}));
    takes.full = "{\"TakeList\":\"";
    for (int i = 0; i < 80; ++i)
        takes.full += std::string(i ? "," : "") + (i % 2 ? "\\u0001\\u00e9" : "\\u0009\\u00ff");
    takes.full += "\"}";
    cases.push_back(takes);
    return cases;
}

TEST_F(WebFrontTest, GrowingPagesStayWholeJsonAtTheLimit)
{
    for (const GrowingCase& c : growingCases()) {
        SCOPED_TRACE(c.name);
        json::Value full;
        ASSERT_TRUE(json::parse(c.full, full)) << "the expected page itself: " << c.full;
        // Header plus body must exceed 1007 bytes, the largest response the test accepts.
        ASSERT_GT(c.full.size() + kHeader.size(), 1007u) << "the case must cross the limit";
        fcgi::Client client;
        testing::internal::CaptureStdout();
        request(client, c.uri.c_str());
        // WebData packets are told from replies by byte 5 of the packet and go through webOnData,
        // whose answer is left in the same buffer.
        for (const Bytes& packet : c.host) {
            ASSERT_TRUE(webBusy());
            if (packet[5] == 233) {
                HostMessage data(packet);
                int32_t n = webOnData(data.bytes());
                ASSERT_EQ(n, 9) << "every WebData packet is taken";
                EXPECT_EQ(data.packet(n)[6], 0) << "and answered Ok";
            } else {
                reply(packet);
            }
        }
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(webBusy());
        std::string page = response(client);
        ASSERT_EQ(page.compare(0, kHeader.size(), kHeader), 0);
        // The cut page must stay within the limit, still parse, be built from whole pieces of the
        // full page down to c.levels deep, lack something, and keep at least c.atLeast bytes.
        EXPECT_LE(page.size(), 1007u);
        std::string body = page.substr(kHeader.size());
        json::Value got;
        ASSERT_TRUE(json::parse(body, got)) << body;
        EXPECT_TRUE(json::isWholePiecesOf(got, full, c.levels)) << body;
        EXPECT_FALSE(got == full) << "something must have been left out";
        EXPECT_GE(body.size(), c.atLeast) << body;
        // The front end reports the cut on stdout.
        EXPECT_NE(printed.find("Critical error: output html page is too big "), std::string::npos);
    }
}

TEST_F(WebFrontTest, WebDataWithoutARequestIsRefused)
{
    HostMessage data(webData(2, {"A|1"}));
    data.buffer.bytes[kEnvelopeSize + 2] = 9; // the host's source id
    data.buffer.bytes[kEnvelopeSize + 3] = 4; // and tag
    // No request is open, so the packet is refused with a 10-byte answer written over it; its
    // first eight bytes are pinned and the whole answer must pass checkBytesHold.
    int32_t n = webOnData(data.bytes());
    ASSERT_EQ(n, 10);
    Bytes answer = data.packet(n);
    EXPECT_EQ(hex(Bytes(answer.begin(), answer.begin() + 8)), "5A 00 00 04 05 F0 07 00");
    EXPECT_TRUE(checkBytesHold(answer.data(), answer.size()));
    // Nothing reaches the page.
    EXPECT_EQ(pageLength(webRequest().page), 0u);
}

TEST_F(WebFrontTest, WebDataForARequestThatAskedForNoneIsRefusedAndTheRequestGoesOn)
{
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    HostMessage data(webData(2, {"A|1"}));
    // tmcode expects no WebData, so the packet is refused (byte 6 is 7, against 0 for Ok) while
    // the request keeps waiting on its reply.
    EXPECT_EQ(webOnData(data.bytes()), 10);
    EXPECT_EQ(data.packet(10)[6], 7);
    EXPECT_TRUE(webBusy());
    EXPECT_FALSE(client.answered(20));
    reply(ok({str("01:02:03:04")}));
    EXPECT_EQ(response(client), kHeader + "01:02:03:04");
}

TEST_F(WebFrontTest, FileDetailsOverSeveralWebDataPackets)
{
    fcgi::Client client;
    // %20 in the parameter is decoded to a space in the call's argument.
    request(client, "/brambleworks/filedetails?Take%20001.wav");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(hex(Bytes(written[0].packet.begin(), written[0].packet.end() - 2)),
              hex(call("RemoteApi", "getFileDetailsAsyncRequest(QString)", {str("Take 001.wav")})));
    reply(ok());
    // The Ok reply only starts the transfer; the data comes in WebData.
    EXPECT_EQ(written.size(), 1u) << "the reply only says the request was taken";
    // Nine ticks between deliveries stay under the timeout, since each delivery restarts the
    // count.
    for (int tick = 0; tick < 9; ++tick)
        webTick();

    HostMessage one(webData(1, {"Name|Take 001.wav", "Tracks|2"}));
    int32_t n = webOnData(one.bytes());
    // An accepted WebData is answered with 9 bytes, byte 6 being 0.
    ASSERT_EQ(n, 9);
    EXPECT_EQ(one.packet(n)[5], 240);
    EXPECT_EQ(one.packet(n)[6], 0);
    for (int tick = 0; tick < 9; ++tick)
        webTick();
    EXPECT_FALSE(client.answered(20));

    HostMessage two(webData(2, {"Date|2024-03-01"}));
    // Flag 2 closes the list: the page is sent with every value as a string, and no further call
    // goes out.
    EXPECT_EQ(webOnData(two.bytes()), 9);
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client),
              kHeader + R"({"FileDetails":{"Name":"Take 001.wav","Tracks":"2","Date":"2024-03-01"}})");
    EXPECT_EQ(written.size(), 1u);
}

TEST_F(WebFrontTest, WebDataWithABadFlagEndsTheRequestWithAnEmptyBody)
{
    fcgi::Client client;
    request(client, "/brambleworks/getlistsetting?Recent");
    reply(ok());
    HostMessage one(webData(1, {"a"}));
    EXPECT_EQ(webOnData(one.bytes()), 9);
    HostMessage bad(webData(3, {"b"}));
    // Flag 3 is refused with a 10-byte answer, and the request ends with no body.
    int32_t n = webOnData(bad.bytes());
    ASSERT_EQ(n, 10);
    EXPECT_EQ(bad.packet(n)[6], 7);
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader);
}

TEST_F(WebFrontTest, WebDataBeforeTheReplyEndsTheRequest)
{
    fcgi::Client client;
    request(client, "/brambleworks/filetracks?1");
    HostMessage early(webData(1, {"Track 1|Boom"}));
    // Before the Ok reply, WebData is refused and ends the request.
    EXPECT_EQ(webOnData(early.bytes()), 10);
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader);
}

TEST_F(WebFrontTest, ParameterTextKeepsItsCutsFromStepToStep)
{
    // The list is cut into chunks in place; the later chunks are read from
    // the same text.
    std::string uri = "/brambleworks/setlistsetting?Markers/";
    std::vector<std::string> items;
    for (int i = 0; i < 20; ++i) {
        items.push_back("item-" + std::to_string(100 + i) + "-abcdefgh");
        uri += (i ? "," : "") + items.back();
    }
    fcgi::Client client;
    request(client, uri.c_str());
    // Ok replies are sent until the request ends, at most ten.
    for (int guard = 0; guard < 10 && webBusy(); ++guard)
        reply(ok());
    EXPECT_FALSE(webBusy());
    EXPECT_EQ(response(client), kHeader);
    // The 20 items go out in three chunks.
    ASSERT_EQ(written.size(), 3u);
    std::string seen;
    for (const Written& w : written) {
        const Bytes& p = w.packet;
        std::string all(p.begin(), p.end());
        // Each item must appear followed by a zero byte; since seen is built packet by packet and
        // item by item, it equals expected only if every item is found once and the chunks keep
        // the list's order.
        for (const std::string& item : items)
            if (all.find(item + std::string(1, '\0')) != std::string::npos)
                seen += item + ",";
    }
    std::string expected;
    for (const std::string& item : items)
        expected += item + ",";
    EXPECT_EQ(seen, expected);
}

TEST_F(WebFrontTest, UriThatEndsAtThePathHasAnEmptyParameterText)
{
    // With no parameter text the call is never made, and an empty body comes back at once.
    for (const char* uri : {"/brambleworks/settransport", "/brambleworks/settransport?"}) {
        fcgi::Client client;
        request(client, uri);
        EXPECT_EQ(response(client), kHeader) << uri;
    }
    EXPECT_TRUE(written.empty());
    fcgi::Client client;
    request(client, "/brambleworks/settransport?stop");
    EXPECT_EQ(written.size(), 1u);
    reply(ok());
    EXPECT_EQ(response(client), kHeader);
}

int64_t acceptClockMs = 0;
// A fake clock built from acceptClockMs: 1000499 ms gives {1000, 499000}.
TimeValue acceptClock() { return TimeValue{acceptClockMs / 1000, (acceptClockMs % 1000) * 1000}; }

// Out of descriptors, a failed accept leaves the connection queued and the
// listener readable: it sits out of the poll for a moment instead of being
// polled, and failing, at every pass. A run of failures is told once.
TEST_F(WebFrontTest, AFailedAcceptRunsNoHandlerAndRestsTheListener)
{
    logOpen(0, 'F');
    logChannel().capture = recordLog;
    acceptClockMs = 1000000;
    clockSeam().now = acceptClock;
    // Keeps the listening socket alive under another descriptor; dup2 then puts /dev/null in its
    // place, so accept fails while webSocket keeps its number.
    int listener = dup(webSocket());
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ASSERT_GE(dup2(devnull, webSocket()), 0);
    close(devnull);

    struct Step {
        const char* what;
        int64_t afterMs;  // since the step before
        bool accept;      // the loop accepts (the listener was polled and readable)
        bool polled;      // the listener is in the poll after the step
        size_t told;      // accept failures logged so far
    } steps[] = {
        {"the first failure", 0, true, false, 1},
        {"a moment later", 499, false, false, 1},
        {"after the rest", 1, false, true, 1},
        {"failing again", 0, true, false, 1},
        {"and again later", 500, true, false, 1},
    };
    // After the first failure the listener leaves the poll for 500 ms: it is still out at 499 and
    // back at 500, and failures in the same run are not logged again.
    for (const Step& s : steps) {
        acceptClockMs += s.afterMs;
        if (s.accept)
            webAccept();
        EXPECT_FALSE(webBusy()) << s.what;
        EXPECT_EQ(webPollDescriptor() != -1, s.polled) << s.what;
        size_t told = 0;
        for (const std::string& line : logged)
            told += line.rfind("FCGX accept err ", 0) == 0;
        EXPECT_EQ(told, s.told) << s.what;
    }
    EXPECT_TRUE(written.empty());

    // Descriptors free again: the next request is served, and a later run of
    // failures is told again.
    ASSERT_GE(dup2(listener, webSocket()), 0);
    // The listener is back under its own number, so the copy is no longer needed.
    close(listener);
    // 500 ms on, the rest is over and the listener is polled again.
    acceptClockMs += 500;
    fcgi::Client client;
    request(client, "/brambleworks/tmcode");
    reply(ok({str("01:00:00:00")}));
    EXPECT_EQ(response(client), kHeader + "01:00:00:00");
    int devnull2 = open("/dev/null", O_RDONLY);
    ASSERT_GE(dup2(devnull2, webSocket()), 0);
    close(devnull2);
    // After a served request, a new failure is logged again.
    logged.clear();
    webAccept();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.back().rfind("FCGX accept err ", 0), 0u) << logged.back();
}

TEST_F(WebFrontTest, RequestAndPageAreLogged)
{
    logOpen(0, 'F');
    logChannel().capture = recordLog;
    fcgi::Client client;
    request(client, "/brambleworks/tmcode?x");
    reply(ok({str("01:00:00:00")}));
    response(client);
    // One line for the request URI and one for the page with its header, each ending in a newline.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "Param /brambleworks/tmcode?x\n");
    EXPECT_EQ(logged[1], "HTML ### " + kHeader + "01:00:00:00\n");
}

// The library's shutdown flag is process-wide and stays set, so the shutdown
// runs in a child process of its own.
TEST_F(WebFrontTest, ShutdownForgetsTheSocket)
{
    // Exits 0 only if the socket is forgotten (-1) and the page has no buffer.
    EXPECT_EXIT(
        {
            webShutdown();
            _exit(webSocket() == -1 && webRequest().page.bytes == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
