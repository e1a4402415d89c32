/*
 * Tests the transport endpoints. Timecode and frame rate each send one call without arguments and
 * show the answer's string as bare text. Transport asks for the state string, then for the file
 * name, and writes both into a JSON object. Settransport maps a fixed set of command words to
 * RemoteApi calls. The checks cover text conversion to UTF-8, the 15-byte cut of the state, JSON
 * escaping, and the empty body left by a failed or mistyped answer.
 */
#include "web/transport_endpoints.h"

#include <gtest/gtest.h>

#include "support/endpoint_driver.h"
#include "support/codec.h"

namespace {

using namespace codec;

class TransportEndpoints : public EndpointTest {};

TEST_F(TransportEndpoints, TimecodeAndFrameRateShowTheBareText)
{
    struct Case {
        EndpointHandler handler;
        const char* signature;
    } cases[] = {{endpointTmcode, "displayedTimecode()"}, {endpointFramerate, "displayedFrameRate()"}};
    for (const Case& c : cases) {
        // The parameter text is ignored by both handlers.
        EndpointDriver d(c.handler, "ignored?x=1");
        d.start();
        expectSent(d, call("RemoteApi", c.signature));
        EXPECT_EQ(d.deliver(ok({str("01:00:00:12"), boolean(1)})), 0);
        EXPECT_EQ(d.page(), "01:00:00:12") << c.signature;
    }
}

TEST_F(TransportEndpoints, BareTextStaysUtf8)
{
    EndpointDriver d(endpointFramerate, "");
    d.start();
    EXPECT_EQ(d.deliver(ok({str("25 \xb0 \xe2\x80\x94")})), 0);
    EXPECT_EQ(d.page(), "25 \xc2\xb0 \xe2\x80\x94") << "a Latin-1 byte becomes its UTF-8 form";
}

TEST_F(TransportEndpoints, TimecodeWithoutAStringAnswerShowsNothing)
{
    // A failed reply, an integer, an answer with no value, and a value whose bytes do not form a
    // string each leave the page empty.
    Bytes answers[] = {reply(7), ok({i32(12)}), ok(), ok({Bytes{10, 5, 'a', 'b', 'c', 'd', 'e'}})};
    for (const Bytes& answer : answers) {
        EndpointDriver d(endpointTmcode, "");
        d.start();
        EXPECT_EQ(d.deliver(answer), 0);
        EXPECT_EQ(d.page(), "") << hex(answer);
    }
}

TEST_F(TransportEndpoints, TransportAsksStateThenFileName)
{
    struct Case {
        const char* state;
        const char* file;
        const char* body;
    } cases[] = {
        {"Play", "Take001.wav", R"({"Transport":"Play","FileName":"Take001.wav"})"},
        {"FastForwardx16Hold", "a", R"({"Transport":"FastForwardx16H","FileName":"a"})"},
        {"Stop", "", R"({"Transport":"Stop","FileName":"undef"})"},
        {"St\"op", "C:\\a\"b", R"({"Transport":"St\"op","FileName":"C:\\a\"b"})"},
        // The cut at 15 bytes falls between characters; Latin-1 bytes stay visible.
        {"Aufnahme l\xc3\xa4uft", "Tak\xe9.wav",
         "{\"Transport\":\"Aufnahme l\xc3\xa4uft\",\"FileName\":\"Tak\\u00e9.wav\"}"},
        {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", "a",
         "{\"Transport\":\"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\",\"FileName\":\"a\"}"},
        {"Wiedergabe \xe2\x96\xb6\xe2\x96\xb6", "a", "{\"Transport\":\"Wiedergabe \xe2\x96\xb6\",\"FileName\":\"a\"}"},
        {"Stopped \xf0\x9f\x9b\x91\xf0\x9f\x9b\x91", "a",
         "{\"Transport\":\"Stopped \xf0\x9f\x9b\x91\",\"FileName\":\"a\"}"},
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1\xf0", "a",
         "{\"Transport\":\"\\u00ff\\u00fe\\u00fd\\u00fc\\u00fb\\u00fa\\u00f9\\u00f8\\u00f7\\u00f6\\u00f5\\u00f4\\u00f3"
         "\\u00f2\\u00f1\",\"FileName\":\"a\"}"},
    };
    for (const Case& c : cases) {
        EndpointDriver d(endpointTransport, "");
        d.start();
        expectSent(d, call("RemoteApi", "transportStateString()"));
        d.deliver(ok({str(c.state)}));
        expectSent(d, call("RemoteApi", "currentFileName()"));
        EXPECT_EQ(d.deliver(ok({str(c.file)})), 0);
        EXPECT_EQ(d.page(), c.body) << c.state;
    }
}

TEST_F(TransportEndpoints, TransportFileNameThatIsNoStringShowsUndef)
{
    EndpointDriver d(endpointTransport, "");
    d.start();
    // A state that is not a string shows as "" and the request goes on; a file name that is not a
    // string shows as "undef".
    d.deliver(ok({i32(3)}));
    expectSent(d, call("RemoteApi", "currentFileName()"));
    EXPECT_EQ(d.deliver(ok({i32(4)})), 0);
    EXPECT_EQ(d.page(), R"({"Transport":"","FileName":"undef"})");
}

TEST_F(TransportEndpoints, EitherFailedAnswerEndsWithAnEmptyBody)
{
    EndpointDriver first(endpointTransport, "");
    first.start();
    // When the first answer fails, start's file-name call is never sent, and deliver returns 0
    // with an empty page.
    EXPECT_EQ(first.deliver(reply(3)), 0);
    EXPECT_EQ(first.page(), "");

    EndpointDriver second(endpointTransport, "");
    second.start();
    second.deliver(ok({str("Play")}));
    EXPECT_EQ(second.deliver(reply(5)), 0);
    EXPECT_EQ(second.page(), "");
}

TEST_F(TransportEndpoints, SetTransportCommands)
{
    struct Case {
        const char* parameters;
        Bytes expected;
    } cases[] = {
        {"rw", call("RemoteApi", "fastReversePlay(PlaybackSpeed)", {i32(0)})},
        {"rw2", call("RemoteApi", "fastReversePlay(PlaybackSpeed)", {i32(0)})},
        {"rw16", call("RemoteApi", "fastReversePlay(PlaybackSpeed)", {i32(1)})},
        {"play", call("RemoteApi", "play()")},
        {"ff", call("RemoteApi", "fastForwardPlay(PlaybackSpeed)", {i32(0)})},
        {"ff2", call("RemoteApi", "fastForwardPlay(PlaybackSpeed)", {i32(0)})},
        {"ff16", call("RemoteApi", "fastForwardPlay(PlaybackSpeed)", {i32(1)})},
        {"stop", call("RemoteApi", "stop()")},
        {"rec", call("RemoteApi", "record()")},
        {"play=a%20b", call("RemoteApi", "play(QString)", {str("a b")})},
        {"play=", call("RemoteApi", "play(QString)", {str("")})},
        {"play=x%2Fy%25", call("RemoteApi", "play(QString)", {str("x/y%")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        EndpointDriver d(endpointSetTransport, c.parameters);
        d.start();
        expectSent(d, c.expected);
        // The answer's status is not reported: even a failed reply leaves an empty page.
        EXPECT_EQ(d.deliver(reply(7)), 0);
        EXPECT_EQ(d.page(), "");
    }
}

TEST_F(TransportEndpoints, SetTransportWithNoCommandSendsNothing)
{
    // Command words are matched exactly and case-sensitively. A capital letter, a trailing space,
    // an unknown speed, a shortened word, extra characters, and an encoded '=' are all refused.
    for (const char* parameters : {"", "Play", "stop ", "ff4", "pla", "rw16x", "play%3Dx"}) {
        EndpointDriver d(endpointSetTransport, parameters);
        // The packet area still holds an earlier request; it must not go out again.
        d.packet[0] = 0x5A;
        d.packet[4] = 20;
        EXPECT_EQ(d.start(), 0) << parameters;
        EXPECT_EQ(d.page(), "");
    }
}

TEST_F(TransportEndpoints, SetTransportFileNameTooLongIsNotSent)
{
    // A 240-character file name does not fit in the play(QString) call, so nothing is sent.
    EndpointDriver d(endpointSetTransport, "play=" + std::string(240, 'n'));
    EXPECT_EQ(d.start(), 0);
}

} // namespace
