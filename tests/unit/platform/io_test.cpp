#include "platform/io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <zmq.h>

namespace {

// A pipe, and an in-process PUSH/PULL pair of sockets in a context of its own.
struct Ends {
    int pipe[2] = {-1, -1};
    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    void* pull = zmq_socket(context, ZMQ_PULL);

    Ends()
    {
        EXPECT_EQ(::pipe(pipe), 0);
        int linger = 0;
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
        EXPECT_EQ(zmq_bind(pull, "inproc://io-test"), 0);
        EXPECT_EQ(zmq_connect(push, "inproc://io-test"), 0);
    }
    ~Ends()
    {
        for (int fd : pipe)
            if (fd >= 0)
                close(fd);
        zmq_close(push);
        zmq_close(pull);
        // As the transport does: a socket made later may take the same address.
        ioNoteSocketUse();
        zmq_ctx_destroy(context);
    }
    void send() { EXPECT_EQ(zmq_send(push, "m", 1, 0), 1); }
    // Until the pull socket holds a message, as zmq_poll sees it; bounded.
    void waitDelivered()
    {
        zmq_pollitem_t item{pull, 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq_poll(&item, 1, 2000), 1);
    }
};

int64_t msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The loop's wait gives the answers zmq_poll gives, for descriptors and
// sockets alike, disarmed items included.
TEST(IoPollItems, AnswersAsZmqPollDoes)
{
    struct Case {
        const char* what;
        bool pipeReadable;     // a byte waits in the pipe
        bool readerClosed;     // the pipe's read end is closed
        short pipeEvents;      // what the item on the pipe's (read or write) end asks
        bool writeEnd;         // the item watches the write end
        int messages;          // messages sent to the pull socket
        short socketEvents;    // what the item on the pull socket asks
        short wantPipe;
        short wantSocket;
    } cases[] = {
        {"nothing ready", false, false, ZMQ_POLLIN, false, 0, ZMQ_POLLIN, 0, 0},
        {"a byte in the pipe", true, false, ZMQ_POLLIN, false, 0, ZMQ_POLLIN, ZMQ_POLLIN, 0},
        {"a message for the socket", false, false, ZMQ_POLLIN, false, 1, ZMQ_POLLIN, 0, ZMQ_POLLIN},
        {"both", true, false, ZMQ_POLLIN, false, 2, ZMQ_POLLIN, ZMQ_POLLIN, ZMQ_POLLIN},
        {"the write end takes bytes", false, false, ZMQ_POLLOUT, true, 0, ZMQ_POLLIN, ZMQ_POLLOUT, 0},
        {"the write end without a reader", false, true, ZMQ_POLLOUT, true, 0, ZMQ_POLLIN,
         ZMQ_POLLOUT | ZMQ_POLLERR, 0},
        {"disarmed items say nothing", true, false, 0, false, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ends ends;
        if (c.pipeReadable) {
            ASSERT_EQ(write(ends.pipe[1], "x", 1), 1);
        }
        if (c.readerClosed) {
            close(ends.pipe[0]);
            ends.pipe[0] = -1;
        }
        for (int i = 0; i < c.messages; ++i)
            ends.send();
        if (c.messages > 0)
            ends.waitDelivered();
        int fd = c.writeEnd ? ends.pipe[1] : ends.pipe[0];
        zmq_pollitem_t ours[] = {{nullptr, fd, c.pipeEvents, 0}, {nullptr, -1, 0, 0}, {ends.pull, -1, c.socketEvents, 0}};
        zmq_pollitem_t theirs[3];
        std::copy(std::begin(ours), std::end(ours), theirs);
        int n = ioPollItems(ours, 3, 0);
        ASSERT_EQ(zmq_poll(theirs, 3, 0), n);
        EXPECT_EQ(ours[0].revents, c.wantPipe);
        EXPECT_EQ(ours[1].revents, 0);
        EXPECT_EQ(ours[2].revents, c.wantSocket);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ours[i].revents, theirs[i].revents) << "item " << i;
    }
}

// libzmq tells a socket's descriptor only of changes: a use of the socket
// that takes in its commands (here asking for its events, as a send or a
// receive also does) leaves a message waiting behind a quiet descriptor.
// Told of the use, the next wait asks the socket before it sleeps; told of
// nothing, it still finds the message once a wait has ended with nothing.
TEST(IoPollItems, AMessageBehindAQuietDescriptorIsFound)
{
    for (bool told : {true, false}) {
        SCOPED_TRACE(told ? "the use told" : "the use not told");
        Ends ends;
        // A byte always in the pipe, so that no wait ends with nothing until
        // the test takes it away.
        ASSERT_EQ(write(ends.pipe[1], "x", 1), 1);
        zmq_pollitem_t items[] = {{nullptr, ends.pipe[0], ZMQ_POLLIN, 0}, {ends.pull, -1, ZMQ_POLLIN, 0}};
        ASSERT_EQ(ioPollItems(items, 2, 0), 1);
        ASSERT_EQ(items[1].revents, 0);

        ends.send();
        ends.waitDelivered(); // zmq_poll itself takes in the socket's commands
        if (told) {
            ioNoteSocketUse();
            ASSERT_EQ(ioPollItems(items, 2, 0), 2);
            EXPECT_EQ(items[1].revents, ZMQ_POLLIN);
            continue;
        }
        EXPECT_EQ(ioPollItems(items, 2, 0), 1) << "an untold use is not seen while other items keep the loop busy";
        char byte;
        ASSERT_EQ(read(ends.pipe[0], &byte, 1), 1);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ioPollItems(items, 2, 20), 0);
        EXPECT_GE(msSince(start), 15);
        EXPECT_EQ(ioPollItems(items, 2, 2000), 1);
        EXPECT_EQ(items[1].revents, ZMQ_POLLIN);
        EXPECT_LT(msSince(start), 1000);
    }
}

// A socket found ready and not yet used is reported again at the next wait
// without its descriptor saying anything more.
TEST(IoPollItems, AReadySocketStaysReadyUntilUsed)
{
    Ends ends;
    ends.send();
    ends.send();
    ends.waitDelivered();
    zmq_pollitem_t items[] = {{ends.pull, -1, ZMQ_POLLIN, 0}};
    for (int message = 0; message < 2; ++message) {
        for (int wait = 0; wait < 2; ++wait) {
            auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(ioPollItems(items, 1, 2000), 1) << "message " << message << ", wait " << wait;
            EXPECT_LT(msSince(start), 1000);
        }
        char byte;
        ASSERT_EQ(zmq_recv(ends.pull, &byte, 1, ZMQ_DONTWAIT), 1);
        ioNoteSocketUse();
    }
    EXPECT_EQ(ioPollItems(items, 1, 10), 0) << "both messages taken";
}

} // namespace
