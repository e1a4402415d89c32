#include "support/fuzz_support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <zmq.h>

#include "core/forwarder.h"
#include "core/host_line.h"
#include "core/host_routing.h"
#include "core/peer_routing.h"
#include "discovery/heartbeat.h"
#include "hostlink/serial_port.h"
#include "log/log_channel.h"
#include "netadmin/net_platform.h"
#include "netadmin/network_config.h"
#include "netadmin/run_command.h"
#include "peer/zmq_transport.h"
#include "platform/clock.h"
#include "platform/io.h"
#include "platform/process_figures.h"
#include "web/device_endpoints.h"
#include "web/endpoint.h"
#include "web/url_table.h"
#include "web/event_endpoint.h"
#include "web/file_endpoints.h"
#include "web/page.h"
#include "web/settings_endpoints.h"
#include "web/takelist_endpoints.h"
#include "web/transport_endpoints.h"
#include "web/web_counters.h"
#include "web/web_front.h"

#include "support/json_value.h"
#include "support/codec.h"

namespace fuzz {

namespace {

// ---- time

int64_t fakeMicroseconds = 1000LL * 1000 * 1000; // 0/0 would read as an unset deadline

TimeValue fakeNow() { return TimeValue{fakeMicroseconds / 1000000, fakeMicroseconds % 1000000}; }
void fakeSleepSeconds(unsigned seconds) { fakeMicroseconds += int64_t{seconds} * 1000000; }
void fakeSleepMicroseconds(unsigned microseconds) { fakeMicroseconds += microseconds; }
// The time of day stands still, so a log line's time is the same in every run.
TimeValue fakeWallNow() { return TimeValue{1722950000, 0}; }
// A process whose memory and descriptors never change.
int64_t fixedResident() { return 2048; }
int twentyDescriptors() { return 20; }

// ---- the serial line

int lineReadEnd = -1;
int lineWriteEnd = -1;
std::vector<Bytes> written;
uint8_t tailFill = 0;
uint8_t* tailStart = nullptr;
size_t tailSize = 0;

ssize_t lineRead(int descriptor, void* buffer, size_t count)
{
    ssize_t n = ::read(descriptor, buffer, count);
    uint8_t* at = static_cast<uint8_t*>(buffer);
    if (tailStart != nullptr && at >= tailStart && at < tailStart + tailSize) {
        uint8_t* end = at + (n > 0 ? n : 0);
        memset(end, tailFill, static_cast<size_t>(tailStart + tailSize - end));
    }
    return n;
}

ssize_t lineWrite(int, const void* bytes, size_t count)
{
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    checkFrame(b, count);
    written.emplace_back(b, b + count);
    return static_cast<ssize_t>(count);
}

// Nothing arrives while the daemon waits: the wait is over at once and its
// time has passed.
int linePoll(pollfd* descriptors, nfds_t count, int timeoutMs)
{
    int ready = ::poll(descriptors, count, 0);
    if (ready == 0 && timeoutMs > 0)
        advanceMs(timeoutMs);
    return ready;
}

// ---- the rest of the system

char scratch[64] = "";
std::string smbPasswdPath;
std::string webUserPath;
std::string webSocketPath;
char stdoutBuffer[1 << 16];
// Where a failed check is reported: the daemon's own standard error lines
// (the serial flush counts every byte it discards) go nowhere.
FILE* reports = stderr;

// The daemon's last log lines, shown with a failed check: they tell what
// the daemon made of the input.
constexpr size_t kKeptLines = 24;
std::string keptLines[kKeptLines];
size_t nextLine = 0;
void keepLine(char level, const char* text)
{
    keptLines[nextLine % kKeptLines] = std::string(1, level) + " " + text;
    ++nextLine;
}

// Every program "starts" and has ended at once.
pid_t runNothing(const char* const*, CommandMode) { return 1; }
bool endedAtOnce(pid_t) { return true; }
void killNothing(pid_t) {}
int watchNothing(pid_t) { return -1; }

constexpr int kNoDescriptor = 1 << 20;
int pretendSocket() { return kNoDescriptor; }
int noInterface(int, unsigned long, ifreq*)
{
    errno = ENODEV;
    return -1;
}
void closeNothing(int) {}

void removeScratch()
{
    if (!webSocketPath.empty())
        unlink(webSocketPath.c_str());
    unlink(smbPasswdPath.c_str());
    unlink(webUserPath.c_str());
    if (scratch[0])
        rmdir(scratch);
}

// ---- the web server side

// libFuzzer looks for a stuck input with SIGALRM. Taken by the main thread,
// the signal would break the daemon's waits (poll, accept, read) with EINTR
// in the middle of an input, which a unit never sees; a thread of its own
// takes it instead. Threads made later (ZeroMQ's) keep it blocked too.
void keepAlarmsAway()
{
    std::thread([] {
        while (true)
            pause();
    }).detach();
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

} // namespace

void fail(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("\n*** fuzz check failed: ", reports);
    vfprintf(reports, format, arguments);
    fputs("\n*** the daemon's last log lines:\n", reports);
    size_t first = nextLine > kKeptLines ? nextLine - kKeptLines : 0;
    for (size_t i = first; i < nextLine; ++i)
        fputs(keptLines[i % kKeptLines].c_str(), reports);
    fflush(reports);
    va_end(arguments);
    abort();
}

void useFakeClock()
{
    clockSeam().now = fakeNow;
    clockSeam().wallNow = fakeWallNow;
    processSeam().residentKiB = fixedResident;
    ioSeam().descriptorsInUse = twentyDescriptors;
    clockSeam().sleepSeconds = fakeSleepSeconds;
    clockSeam().sleepMicroseconds = fakeSleepMicroseconds;
}

void advanceMs(int64_t milliseconds) { fakeMicroseconds += milliseconds * 1000; }

void openSerialLine()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        fail("no pipe for the serial line: %s", strerror(errno));
    lineReadEnd = ends[0];
    lineWriteEnd = ends[1];
    ioSeam().read = lineRead;
    ioSeam().write = lineWrite;
    ioSeam().poll = linePoll;
    serialUse(lineReadEnd);
}

void hostSends(const uint8_t* bytes, size_t count)
{
    // Inputs are far smaller than a pipe holds; whatever did not fit would
    // only be lost like bytes on a line nobody reads.
    while (count > 0) {
        ssize_t n = ::write(lineWriteEnd, bytes, count);
        if (n <= 0)
            return;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

size_t serialPending()
{
    int pending = 0;
    if (ioctl(lineReadEnd, FIONREAD, &pending) != 0)
        return 0;
    return pending > 0 ? static_cast<size_t>(pending) : 0;
}

void drainSerialLine()
{
    uint8_t discard[512];
    while (::read(lineReadEnd, discard, sizeof discard) > 0) {
    }
}

void setReadTail(uint8_t fill, uint8_t* start, size_t size)
{
    tailFill = fill;
    tailStart = start;
    tailSize = size;
}

const std::vector<Bytes>& hostReceived() { return written; }
void clearHostReceived() { written.clear(); }

void checkFrame(const uint8_t* bytes, size_t size)
{
    if (size < 7)
        fail("the host was sent %zu bytes, too few for a frame", size);
    if (bytes[0] != 0x5A)
        fail("the host was sent a frame without its sync byte (0x%02X)", bytes[0]);
    if (bytes[4] + 5u != size)
        fail("the host was sent %zu bytes for a frame whose length byte says %u", size, bytes[4] + 5u);
    if (bytes[1] != 0)
        fail("the host was sent a frame for destination %u", bytes[1]);
    if (!codec::checkBytesHold(bytes, size))
        fail("the host was sent a frame whose check bytes do not hold");
}

void stubSystem()
{
    signal(SIGPIPE, SIG_IGN);
    FILE* captured = fmemopen(stdoutBuffer, sizeof stdoutBuffer, "w");
    if (captured != nullptr) {
        setvbuf(captured, nullptr, _IOFBF, 4096);
        stdout = captured;
    }
    if (FILE* nowhere = fopen("/dev/null", "we"))
        stderr = nowhere;
    commandRunner() = CommandRunner{runNothing, endedAtOnce, killNothing, watchNothing};
    netPlatform().openSocket = pretendSocket;
    netPlatform().interfaceRequest = noInterface;
    netPlatform().closeSocket = closeNothing;
    netPlatform().routeTablePath = "/nonexistent/route";
    netPlatform().macAddressPath = "/nonexistent/address";
    snprintf(scratch, sizeof scratch, "/tmp/forwarder-fuzz-XXXXXX");
    if (mkdtemp(scratch) == nullptr)
        fail("no scratch folder: %s", strerror(errno));
    smbPasswdPath = std::string(scratch) + "/smbpasswd";
    webUserPath = std::string(scratch) + "/lighttpd.user";
    atexit(removeScratch);
    resetNetworkAdministration();
}

void resetNetworkAdministration()
{
    networkReset();
    networkSettings().account.smbPasswdPath = smbPasswdPath.c_str();
    networkSettings().account.webUserPath = webUserPath.c_str();
}

std::string takeStdout()
{
    fflush(stdout);
    long end = ftell(stdout);
    std::string text(stdoutBuffer, end > 0 ? static_cast<size_t>(end) : 0);
    rewind(stdout);
    return text;
}

void openWebFront()
{
    webSocketPath = std::string(scratch) + "/fastcgi.socket";
    if (!webInit(webSocketPath.c_str()))
        fail("the web front end did not start on %s", webSocketPath.c_str());
}

void resetWebRooms()
{
    takeListReset();
    updateStartRing(kEventBase);
    webResetRequest();
    // The log and status pages show what the run has done so far: each run
    // begins from nothing.
    logRingReset(logChannel().ring);
    serialResetCounters();
    webCounters() = WebCounters{};
    webCounters().started = clockNow();
}

void WebServerSide::ask(const std::string& uri)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", webSocketPath.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot reach the web front end: %s", strerror(errno));
    std::string message = codec::fcgiRequest({{"REQUEST_URI", uri}, {"REQUEST_METHOD", "GET"}});
    size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            fail("the web front end took only %zu of %zu request bytes", sent, message.size());
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

bool WebServerSide::answer(std::string& page)
{
    page.clear();
    std::string received;
    char chunk[4096];
    // The daemon has finished (or failed) the request by now, so everything
    // it wrote is waiting; a blocking read ends at the connection's end.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (true) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        received.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    fd = -1;
    return codec::fcgiTakeRecords(received, page);
}

bool isUtf8(const char* text, size_t size) { return json::wellFormedUtf8(std::string(text, size)); }

bool isJson(const char* text, size_t size)
{
    json::Value value;
    return json::parse(std::string(text, size), value);
}

void TestSocket::open(int type)
{
    context = zmq_ctx_new();
    socket = zmq_socket(context, type);
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
}

void TestSocket::close()
{
    if (socket)
        zmq_close(socket);
    if (context)
        zmq_ctx_destroy(context);
    socket = context = nullptr;
}

void TestSocket::bindLoopback()
{
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0)
        fail("cannot bind a test socket: %s", zmq_strerror(zmq_errno()));
    char endpoint[64] = {};
    size_t size = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    const char* colon = strrchr(endpoint, ':');
    port = colon ? static_cast<uint16_t>(atoi(colon + 1)) : 0;
}

void TestSocket::connectTo(uint16_t toPort)
{
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:%u", toPort);
    if (zmq_connect(socket, endpoint) != 0)
        fail("cannot connect a test socket to %s", endpoint);
}

void TestSocket::send(const Bytes& message)
{
    if (zmq_send(socket, message.data(), message.size(), 0) != static_cast<int>(message.size()))
        fail("a test socket could not send: %s", zmq_strerror(zmq_errno()));
}

bool TestSocket::receive(Bytes& message, int timeoutMs)
{
    if (!readable(socket, timeoutMs))
        return false;
    uint8_t buffer[2048];
    int n = zmq_recv(socket, buffer, sizeof buffer, ZMQ_DONTWAIT);
    if (n < 0)
        return false;
    message.assign(buffer, buffer + std::min<size_t>(static_cast<size_t>(n), sizeof buffer));
    return true;
}

void joinRooms()
{
    keepAlarmsAway();
    forwarderResetRooms();
    logOpen(0, 'F');
    logSetUnitName("Dezuro");
    logChannel().capture = keepLine;
    forwarderWireRooms();
    useFakeClock();
    stubSystem();
    openSerialLine();
}

uint16_t openServerOnFreePort()
{
    zmqSetPort("*");
    void* server = zmqOpenServer();
    if (server == nullptr)
        fail("the server socket did not open");
    return zmqBoundServerPort();
}

namespace {

// Parameters of the kind a browser sends, by the path they go with. Several
// forms of one endpoint are several entries; an endpoint with none here is
// asked with its bare path.
struct ExampleParameters {
    const char* path;
    const char* parameters;
};
constexpr ExampleParameters kExamples[] = {
    {"/brambleworks/settransport", "play=Take%20001.wav"},
    {"/brambleworks/getsettings", "SampleRate,InputGain/3,TakeName"},
    {"/brambleworks/setsettinglink", "InputGain=1"},
    {"/brambleworks/setsetting", "InputGain/2=-6"},
    {"/brambleworks/linksetting", "InputDelay=0"},
    {"/brambleworks/gettakelist", "first"},
    {"/brambleworks/invoke", "RemoteApi/play(QString)/1/10,Take%20002.wav/"},
    {"/brambleworks/filedetails", "Day%201/Take001.wav"},
    {"/brambleworks/filetracks", "3"},
    {"/brambleworks/getlistsetting", "Recent"},
    {"/brambleworks/setlistsetting", "Markers/01:00:10:00,01:00:20:12"},
    {"/brambleworks/filecopy", "Take001.wav,2"},
    // The event ring's numbers begin at kEventBase in every run: this asks
    // for everything the run has taken.
    {"/brambleworks/update", "since=1000"},
    {"/brambleworks/log", "after=0"},
};

std::string exampleOf(const char* path, const char* parameters)
{
    return parameters ? std::string(path) + "?" + parameters : std::string(path);
}

} // namespace

int32_t exampleUris()
{
    int32_t endpoints = urlTable().count - 1;
    return endpoints + static_cast<int32_t>(sizeof kExamples / sizeof kExamples[0]);
}

std::string exampleUri(int32_t index)
{
    // First every endpoint of the URL table, in its order, each with the
    // first parameters kept for its path; then every form kept, by path.
    // So an endpoint added anywhere in the table is asked too, and no form
    // is tied to a place in the table.
    int32_t endpoints = urlTable().count - 1;
    int32_t count = exampleUris();
    index = count > 0 ? ((index % count) + count) % count : 0;
    if (index < endpoints) {
        const char* path = urlTable().slots[index + 1].path;
        for (const ExampleParameters& e : kExamples)
            if (strcmp(e.path, path) == 0)
                return exampleOf(path, e.parameters);
        return exampleOf(path, nullptr);
    }
    const ExampleParameters& e = kExamples[index - endpoints];
    return exampleOf(e.path, e.parameters);
}

bool readable(void* socket, int timeoutMs)
{
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, timeoutMs) == 1 && (item.revents & ZMQ_POLLIN);
}

} // namespace fuzz
