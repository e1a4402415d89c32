// The test codec: frames and messages as the tests build and read them by hand, written apart from the
// daemon's own code so that the two check each other: host frames and their
// check bytes, typed fields and method calls, envelopes and peer messages,
// FastCGI requests and answers. Shared by the unit tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace codec {

// ------------------------------------------------------------ check bytes

// The receiver's test of a finished frame: the Fletcher sums (modulo 255)
// over every byte, check bytes included, both end at 0.
inline bool checkBytesHold(const uint8_t* frame, size_t size)
{
    unsigned sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < size; ++i) {
        sum1 = (sum1 + frame[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    return sum1 == 0 && sum2 == 0;
}

inline bool checkBytesHold(const Bytes& frame) { return checkBytesHold(frame.data(), frame.size()); }

// The two check bytes behind a frame, so that the whole frame sums to 0.
inline void appendCheckBytes(Bytes& frame)
{
    unsigned sum1 = 0, sum2 = 0;
    for (uint8_t b : frame) {
        sum1 = (sum1 + b) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    uint8_t first = static_cast<uint8_t>(255 - (sum1 + sum2) % 255);
    unsigned after = (sum1 + first) % 255;
    frame.push_back(first);
    frame.push_back(static_cast<uint8_t>(255 - after));
}

// ------------------------------------------------------------ typed fields

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text's bytes and its terminator.
inline Bytes text(const std::string& s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Type, length, value.
inline Bytes str(const std::string& s) { return join({Bytes{10, static_cast<uint8_t>(s.size() + 1)}, text(s)}); }

// A number field of any type: its size bytes, least significant first.
inline Bytes number(uint8_t type, uint64_t value, int size)
{
    Bytes field{type, static_cast<uint8_t>(size)};
    for (int i = 0; i < size; ++i)
        field.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return field;
}

inline Bytes i32(int32_t v) { return number(5, static_cast<uint32_t>(v), 4); }

inline Bytes boolean(uint8_t b) { return Bytes{11, 1, b}; }

inline Bytes list(const std::vector<std::string>& items)
{
    Bytes value{static_cast<uint8_t>(items.size())};
    for (const std::string& s : items) {
        Bytes t = text(s);
        value.insert(value.end(), t.begin(), t.end());
    }
    return join({Bytes{14, static_cast<uint8_t>(value.size())}, value});
}

// A MethodCall's body: object and signature as String fields, the argument
// marker 1 and the argument count, the arguments.
inline Bytes methodBody(const std::string& object, const std::string& signature, const std::vector<Bytes>& args)
{
    Bytes body = join({str(object), str(signature), Bytes{1, static_cast<uint8_t>(args.size())}});
    for (const Bytes& a : args)
        body.insert(body.end(), a.begin(), a.end());
    return body;
}

// ------------------------------------------------------------ host frames

// A frame as the host writes it: sync byte, source, tag and a length byte
// for what follows, the bytes from the class on (cut to the 253 a length
// byte can count), check bytes computed while the destination byte is 0,
// then the destination.
inline Bytes hostFrame(uint8_t destination, uint8_t source, uint8_t tag, const Bytes& fromClass)
{
    size_t body = std::min<size_t>(fromClass.size(), 253);
    Bytes frame{0x5A, 0, source, tag, static_cast<uint8_t>(body + 2)};
    frame.insert(frame.end(), fromClass.begin(), fromClass.begin() + static_cast<std::ptrdiff_t>(body));
    appendCheckBytes(frame);
    frame[1] = destination;
    return frame;
}

// A packet from the host: class, byte 6 and body behind the header.
inline Bytes hostPacket(uint8_t destination, uint8_t packetClass, uint8_t tag, const Bytes& body = {0x05, 0xAA, 0xBB},
                        uint8_t source = 0)
{
    return hostFrame(destination, source, tag, join({Bytes{packetClass}, body}));
}

// The 10-byte status reply: from the unit `source`, to the host, with the tag and status.
inline Bytes statusReply(uint8_t source, uint8_t tag, uint8_t status)
{
    return hostFrame(0, source, tag, Bytes{0xF0, status, 0x00});
}

// A MethodCall as the forwarder writes it to the host, check bytes included.
inline Bytes hostCall(const std::string& object, const std::string& signature, const std::vector<Bytes>& args)
{
    return hostFrame(0, 0, 0, join({Bytes{0x12, 0x05}, methodBody(object, signature, args)}));
}

// The host's answer to the web front end: class 240, destination id 1.
inline Bytes reply(uint8_t status, std::initializer_list<Bytes> fields = {})
{
    return hostFrame(1, 0, 0, join({Bytes{240, status}, join(fields)}));
}
inline Bytes ok(std::initializer_list<Bytes> fields = {}) { return reply(0, fields); }

// WebData from the host to the unit: byte 6 is 1 (more follow) or 2 (last),
// byte 7 the count of the items behind it.
inline Bytes webData(uint8_t flag, const std::vector<std::string>& items)
{
    Bytes body{233, flag, static_cast<uint8_t>(items.size())};
    for (const std::string& s : items) {
        Bytes t = text(s);
        body.insert(body.end(), t.begin(), t.end());
    }
    return hostFrame(0, 0, 0, body);
}

// What a web request must look like without its two check bytes:
// destination 0, source 1, tag 0.
inline Bytes request(uint8_t cls, uint8_t sub, const Bytes& body)
{
    Bytes out = hostFrame(0, 1, 0, join({Bytes{cls, sub}, body}));
    out.resize(out.size() - 2);
    return out;
}

// The setting packets carry their body from byte 6 on: no subcommand byte.
inline Bytes settingRequest(uint8_t cls, const Bytes& body)
{
    Bytes out = hostFrame(0, 1, 0, join({Bytes{cls}, body}));
    out.resize(out.size() - 2);
    return out;
}

// A web request's MethodCall, without its check bytes.
inline Bytes call(const std::string& object, const std::string& signature, std::initializer_list<Bytes> args = {})
{
    return request(18, 5, methodBody(object, signature, args));
}

// ------------------------------------------------------------ envelopes

inline Bytes nameField(const std::string& name)
{
    Bytes field(32, 0);
    memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 32));
    return field;
}

// 'B', 'W', the kind, a zero, the message length (low byte first), two
// zeros, the destination and source names in 32 bytes each.
inline Bytes envelope(uint8_t kind, size_t messageLength, const std::string& destination, const std::string& source)
{
    Bytes out{'B', 'W', kind, 0, static_cast<uint8_t>(messageLength & 0xFF), static_cast<uint8_t>(messageLength >> 8),
              0, 0};
    return join({out, nameField(destination), nameField(source)});
}

inline Bytes peerMessage(uint8_t kind, const std::string& destination, const std::string& source, const Bytes& packet)
{
    return join({envelope(kind, 72 + packet.size(), destination, source), packet});
}

// The name in the 32-byte field at offset (40: the source, 8: the destination).
inline std::string nameIn(const Bytes& message, size_t offset)
{
    const char* field = reinterpret_cast<const char*>(message.data() + offset);
    return std::string(field, strnlen(field, 32));
}

// ------------------------------------------------------------ FastCGI

constexpr uint8_t kFcgiBeginRequest = 1;
constexpr uint8_t kFcgiEndRequest = 3;
constexpr uint8_t kFcgiParams = 4;
constexpr uint8_t kFcgiStdin = 5;
constexpr uint8_t kFcgiStdout = 6;

// Records of request id 1, no padding; a content longer than a record holds
// goes in records of at most 65535 bytes.
inline std::string fcgiRecords(uint8_t type, const std::string& content)
{
    std::string out;
    size_t offset = 0;
    do {
        size_t n = std::min<size_t>(content.size() - offset, 0xFFFF);
        const char header[8] = {1, static_cast<char>(type), 0, 1, static_cast<char>(n >> 8),
                                static_cast<char>(n & 0xFF), 0, 0};
        out.append(header, 8);
        out.append(content, offset, n);
        offset += n;
    } while (offset < content.size());
    return out;
}

// A name or value length: one byte below 128, four with the top bit set above.
inline std::string fcgiLength(size_t n)
{
    if (n < 128)
        return std::string(1, static_cast<char>(n));
    std::string out(4, '\0');
    out[0] = static_cast<char>(0x80 | ((n >> 24) & 0x7F));
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

// A whole responder request as a web server sends it: the begin record,
// the parameters, their empty closing record and an empty standard input.
inline std::string fcgiRequest(const std::map<std::string, std::string>& params)
{
    std::string encoded;
    for (const auto& [name, value] : params)
        encoded += fcgiLength(name.size()) + fcgiLength(value.size()) + name + value;
    return fcgiRecords(kFcgiBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8)) + fcgiRecords(kFcgiParams, encoded) +
           fcgiRecords(kFcgiParams, "") + fcgiRecords(kFcgiStdin, "");
}

// Takes the whole records at the front of received (their standard output
// appended to out) and leaves what is left of a record still arriving; true
// once the end-of-request record has come.
inline bool fcgiTakeRecords(std::string& received, std::string& out)
{
    while (received.size() >= 8) {
        auto at = [&](size_t i) { return static_cast<uint8_t>(received[i]); };
        size_t length = at(4) * 256u + at(5);
        size_t total = 8 + length + at(6);
        if (received.size() < total)
            return false;
        uint8_t type = at(1);
        if (type == kFcgiStdout)
            out += received.substr(8, length);
        received.erase(0, total);
        if (type == kFcgiEndRequest)
            return true;
    }
    return false;
}

} // namespace codec
