// What every fuzz target shares: the daemon's platform layer replaced, so
// that one input runs in microseconds and nothing leaves the machine, and
// the checks that hold for every input whatever it holds. A broken check
// aborts with its reason, which libFuzzer reports like any other crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- time
// The clock moves only when the code under test waits (the serial reader's
// poll and pauses) or when a target moves it, so every deadline can pass at once.
void useFakeClock();
void advanceMs(int64_t milliseconds);

// ---- the serial line
// A non-blocking pipe stands for the line: what the host sends is written
// into it and the daemon reads it through the io seam, so the reader's
// polls, its time-outs and the flush after a bad sync byte meet a real
// descriptor. What the daemon writes is collected, each write checked.
void openSerialLine();
void hostSends(const uint8_t* bytes, size_t count);
inline void hostSends(const Bytes& bytes) { hostSends(bytes.data(), bytes.size()); }
size_t serialPending();
void drainSerialLine();
// After every read into [start, start + size), the bytes behind what the
// read delivered are overwritten with fill, up to the end of that area.
// Nothing the daemon does may depend on them: they were never received.
void setReadTail(uint8_t fill, uint8_t* start, size_t size);
// Every write to the host, in order.
const std::vector<Bytes>& hostReceived();
void clearHostReceived();

// ---- frames as the host sees them (built with tests/unit/support/codec.h)
// One write is exactly one frame: sync byte, a length byte that matches the
// size written, destination 0 and check bytes that hold.
void checkFrame(const uint8_t* bytes, size_t size);

// ---- the rest of the system
// Standard output into a memory buffer (so a target can look for the page's
// overflow report), system commands recorded by nobody, interfaces without
// addresses, account files in a scratch folder of this process.
void stubSystem();
// Back to the settings of a fresh start, keeping the stand-ins.
void resetNetworkAdministration();
// What went to standard output since the last call.
std::string takeStdout();
// The web front end listening on a Unix socket of this process.
void openWebFront();
// Every web room's state as at start-up, so two runs of one input compare.
void resetWebRooms();

// ---- a web server in front of the daemon
struct WebServerSide {
    int fd = -1;
    // Connects and sends one whole responder request for this URI, then
    // closes the sending side, as a web server that has no more to say.
    void ask(const std::string& uri);
    // The request's standard output, read to the end; false when the
    // connection ended without the end-of-request record.
    bool answer(std::string& page);
    bool asked() const { return fd >= 0; }
};

// Whether text is well-formed UTF-8 (tests/unit/support/json_value.h).
bool isUtf8(const char* text, size_t size);
// Whether text is one JSON value in UTF-8, with nothing but white space around it.
bool isJson(const char* text, size_t size);

// ---- ZeroMQ sockets of the harness's own, in a context of their own
struct TestSocket {
    void* context = nullptr;
    void* socket = nullptr;
    uint16_t port = 0;
    void open(int type);
    void close();
    void bindLoopback();
    void connectTo(uint16_t port);
    void send(const Bytes& message);
    // One message, or false when none came within the time.
    bool receive(Bytes& message, int timeoutMs);
};
bool readable(void* socket, int timeoutMs);

} // namespace fuzz

namespace fuzz {

// The daemon's rooms joined the way start-up joins them, with the stand-ins
// above in place of the system: fake clock, serial pipe, no commands, the
// log composing its lines as it does with no outputs open.
void joinRooms();
// The ZMQ server opened on a free loopback port, as start-up does on the
// daemon's fixed port; returns that port.
uint16_t openServerOnFreePort();
// Request URIs of the kind a browser sends: every endpoint of the URL table
// (with parameters kept for its path), then every further parameter form,
// keyed by path; an index picks one, taken round the count.
int32_t exampleUris();
std::string exampleUri(int32_t index);
// The number the unit's event ring begins a run at.
constexpr uint64_t kEventBase = 1000;

} // namespace fuzz
