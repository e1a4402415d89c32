// The baseline for the web benchmark: the simplest FastCGI responder that
// does what a timecode page needs. It accepts a request, writes the
// displayedTimecode() call to the serial line, reads the reply with blocking
// reads and sends the value as the page. No event loop, no URL table, no
// time-out: only the serial round trip and FastCGI.
//
//   web_baseline <serial device> <listen path, e.g. 127.0.0.1:7000>

#include <fcgiapp.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

bool readExactly(int fd, uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, out + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The call, source id 1, with its Fletcher check bytes (computed with the
// destination byte 0, as the host expects).
size_t buildCall(uint8_t* frame)
{
    static const char object[] = "RemoteApi";
    static const char signature[] = "displayedTimecode()";
    size_t n = 0;
    frame[n++] = 0x5A;
    frame[n++] = 0;
    frame[n++] = 1;
    frame[n++] = 0;
    frame[n++] = 0; // length, below
    frame[n++] = 18;
    frame[n++] = 5;
    for (const char* text : {object, signature}) {
        frame[n++] = 10;
        frame[n++] = static_cast<uint8_t>(strlen(text) + 1);
        memcpy(frame + n, text, strlen(text) + 1);
        n += strlen(text) + 1;
    }
    frame[n++] = 1;
    frame[n++] = 0;
    frame[4] = static_cast<uint8_t>(n - 5 + 2);
    unsigned sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < n; ++i) {
        sum1 = (sum1 + frame[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    uint8_t check0 = static_cast<uint8_t>(255 - (sum1 + sum2) % 255);
    sum1 = (sum1 + check0) % 255;
    frame[n++] = check0;
    frame[n++] = static_cast<uint8_t>(255 - sum1);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <serial device> <listen path>\n", argv[0]);
        return 2;
    }
    int serial = open(argv[1], O_RDWR | O_NOCTTY);
    if (serial < 0) {
        perror(argv[1]);
        return 1;
    }
    termios raw{};
    if (tcgetattr(serial, &raw) == 0) {
        cfmakeraw(&raw);
        cfsetispeed(&raw, B115200);
        cfsetospeed(&raw, B115200);
        tcsetattr(serial, TCSANOW, &raw);
    }
    int listener = FCGX_OpenSocket(argv[2], 16);
    if (listener <= 0 || FCGX_Init() != 0)
        return 1;
    FCGX_Request request;
    if (FCGX_InitRequest(&request, listener, 0) != 0)
        return 1;
    uint8_t call[64];
    size_t callSize = buildCall(call);
    uint8_t reply[260];
    while (FCGX_Accept_r(&request) == 0) {
        FCGX_PutS("Access-Control-Allow-Origin: *\r\n\r\n", request.out);
        if (write(serial, call, callSize) == static_cast<ssize_t>(callSize) && readExactly(serial, reply, 5) &&
            readExactly(serial, reply + 5, reply[4])) {
            // The String value of the first field, from byte 9.
            size_t end = 5u + reply[4] - 2;
            if (end > 9 && reply[7] == 10) {
                reply[end - 1] = 0;
                FCGX_PutS(reinterpret_cast<const char*>(reply + 9), request.out);
            }
        }
        FCGX_Finish_r(&request);
    }
    return 0;
}
