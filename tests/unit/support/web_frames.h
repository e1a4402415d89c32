// Frames for driving the web endpoints by hand: the host's replies and
// WebData packets as the host writes them, and the requests an endpoint must
// send, spelled byte by byte here rather than with the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace frames {

inline Bytes text(const std::string& s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Typed fields: type, length, value.
inline Bytes str(const std::string& s)
{
    Bytes out{10, static_cast<uint8_t>(s.size() + 1)};
    Bytes t = text(s);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

inline Bytes i32(int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    return Bytes{5, 4, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                 static_cast<uint8_t>(u >> 24)};
}

inline Bytes boolean(uint8_t b) { return Bytes{11, 1, b}; }

inline Bytes list(const std::vector<std::string>& items)
{
    Bytes value{static_cast<uint8_t>(items.size())};
    for (const std::string& s : items) {
        Bytes t = text(s);
        value.insert(value.end(), t.begin(), t.end());
    }
    Bytes out{14, static_cast<uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A frame with the length byte set from what follows it; the two check bytes
// are left 0 (the web side does not test them on what it receives).
inline Bytes frame(uint8_t destination, uint8_t source, uint8_t cls, uint8_t sub, const Bytes& body)
{
    Bytes out{0x5A, destination, source, 0, static_cast<uint8_t>(body.size() + 4), cls, sub};
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The host's answer to the web front end: class 240, destination id 1.
inline Bytes reply(uint8_t status, std::initializer_list<Bytes> fields = {})
{
    return frame(1, 0, 240, status, join(fields));
}
inline Bytes ok(std::initializer_list<Bytes> fields = {}) { return reply(0, fields); }

// WebData from the host to the unit: byte 6 is 1 (more follow) or 2 (last).
inline Bytes webData(uint8_t flag, const std::vector<std::string>& items)
{
    Bytes body{static_cast<uint8_t>(items.size())};
    for (const std::string& s : items) {
        Bytes t = text(s);
        body.insert(body.end(), t.begin(), t.end());
    }
    return frame(0, 0, 233, flag, body);
}

// What a web request must look like without its two check bytes:
// destination 0, source 1, tag 0.
inline Bytes request(uint8_t cls, uint8_t sub, const Bytes& body)
{
    Bytes out = frame(0, 1, cls, sub, body);
    out.resize(out.size() - 2);
    return out;
}

// The setting packets carry their body from byte 6 on: no subcommand byte.
inline Bytes settingRequest(uint8_t cls, const Bytes& body)
{
    Bytes out{0x5A, 0, 1, 0, static_cast<uint8_t>(body.size() + 3), cls};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes call(const std::string& object, const std::string& signature, std::initializer_list<Bytes> args = {})
{
    Bytes body = join({str(object), str(signature), Bytes{1, static_cast<uint8_t>(args.size())}});
    for (const Bytes& a : args)
        body.insert(body.end(), a.begin(), a.end());
    return request(18, 5, body);
}

} // namespace frames
