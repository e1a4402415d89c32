// A strict JSON reader for checking pages: the whole text must be one JSON
// value in well-formed UTF-8. Written apart from the daemon's page code so
// the two check each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace json {

// Values compare by kind, text, items and names only.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    // Bool and Null also keep their literal here ("true", "false", "null").
    std::string text; // the string's characters (UTF-8), or the number or literal as written
    std::vector<Value> items;       // of an array, or the values of an object's members
    // Runs parallel to items for an object; duplicate keys stay as separate entries.
    std::vector<std::string> names; // of an object's members, in order, repeats kept

    bool operator==(const Value& o) const
    {
        // Numbers compare by their written text, so "0" and "-0" differ.
        return kind == o.kind && text == o.text && items == o.items && names == o.names;
    }
};

// Well-formed UTF-8 by code point: no stray continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF.
inline bool wellFormedUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        uint8_t lead = static_cast<uint8_t>(s[i]);
        // The lead byte gives the count of continuation bytes: 110xxxxx gives 1, 1110xxxx gives 2,
        // 11110xxx gives 3. A stray continuation byte or a lead of F8 or above gives -1.
        int more = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        // All continuation bytes must lie inside the string.
        if (more < 0 || i + static_cast<size_t>(more) >= s.size())
            return false;
        uint32_t point = more == 0 ? lead : more == 1 ? (lead & 0x1Fu) : more == 2 ? (lead & 0x0Fu) : (lead & 0x07u);
        for (int k = 1; k <= more; ++k) {
            uint8_t c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (c & 0x3Fu);
        }
        // Each length has a least code point, which rejects overlong forms: C0 80 decodes to 0,
        // which is below 0x80.
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (point < kLeast[more] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

// Recursive-descent parser over a borrowed string, with at_ as its only cursor; one Reader parses
// one document.
class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool document(Value& out)
    {
        // UTF-8 is checked over the whole text first, so string() can copy bytes above 0x7F
        // without decoding them.
        if (!wellFormedUtf8(s_))
            return false;
        space();
        if (!value(out, 0))
            return false;
        space();
        // Any text other than whitespace after the value fails the document.
        return at_ == s_.size();
    }

private:
    // Only a reference is held, so the text must outlive the Reader; parse keeps its temporary
    // within the one call.
    const std::string& s_;
    size_t at_ = 0;

    void space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    // Skips whitespace before testing, so callers never skip it before punctuation.
    bool eat(char c)
    {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    static void putUtf8(std::string& out, uint32_t p)
    {
        if (p < 0x80) {
            out += static_cast<char>(p);
        } else if (p < 0x800) {
            out += static_cast<char>(0xC0 | (p >> 6));
            out += static_cast<char>(0x80 | (p & 0x3F));
        } else if (p < 0x10000) {
            out += static_cast<char>(0xE0 | (p >> 12));
            out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (p & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (p >> 18));
            out += static_cast<char>(0x80 | ((p >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((p >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (p & 0x3F));
        }
    }
    // Reads exactly four hex digits of either case; fewer than four characters left fails before
    // any is read.
    bool quad(uint32_t& p)
    {
        if (at_ + 4 > s_.size())
            return false;
        p = 0;
        for (int k = 0; k < 4; ++k) {
            int d = hexDigit(s_[at_++]);
            if (d < 0)
                return false;
            p = p * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }
    bool string(std::string& out)
    {
        if (!eat('"'))
            return false;
        while (at_ < s_.size()) {
            char c = s_[at_++];
            if (c == '"')
                return true;
            // Raw control characters must be escaped inside a string.
            if (static_cast<uint8_t>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size())
                return false;
            char e = s_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t p = 0;
                if (!quad(p))
                    return false;
                if (p >= 0xD800 && p <= 0xDBFF) {
                    uint32_t low = 0;
                    if (s_.compare(at_, 2, "\\u") != 0)
                        return false;
                    at_ += 2;
                    if (!quad(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    p = 0x10000 + ((p - 0xD800) << 10) + (low - 0xDC00);
                } else if (p >= 0xDC00 && p <= 0xDFFF) {
                    return false;
                }
                putUtf8(out, p);
                break;
            }
            default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // Reads only an optional minus sign and integer digits. In "1.5" the ".5" is left unread, so
    // the document or its enclosing array or object fails.
    bool number(std::string& out)
    {
        size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-')
            ++at_;
        size_t digits = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
            ++at_;
        // Needs at least one digit and no leading zero: "0" and "-0" pass, "01" fails.
        if (at_ == digits || (s_[digits] == '0' && at_ - digits > 1))
            return false;
        out = s_.substr(start, at_ - start);
        return true;
    }
    bool value(Value& v, int depth)
    {
        // Nesting deeper than 200 fails, which bounds recursion on hostile input; each array or
        // object adds one level.
        if (depth > 200)
            return false;
        space();
        if (at_ >= s_.size())
            return false;
        char c = s_[at_];
        if (c == '{') {
            v.kind = Value::Object;
            ++at_;
            if (eat('}'))
                return true;
            do {
                std::string key;
                Value member;
                if (!string(key) || !eat(':') || !value(member, depth + 1))
                    return false;
                v.names.push_back(key);
                v.items.push_back(member);
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++at_;
            if (eat(']'))
                return true;
            do {
                Value item;
                if (!value(item, depth + 1))
                    return false;
                v.items.push_back(item);
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            v.kind = Value::String;
            return string(v.text);
        }
        // Literals match by prefix; in "truex" the leftover "x" fails later.
        for (const char* word : {"true", "false", "null"}) {
            std::string w(word);
            if (s_.compare(at_, w.size(), w) == 0) {
                v.kind = w == "null" ? Value::Null : Value::Bool;
                v.text = w;
                at_ += w.size();
                return true;
            }
        }
        // Anything else is tried as a number, so an unknown word like "nul" fails there for lack
        // of digits.
        v.kind = Value::Number;
        return number(v.text);
    }
};

inline bool parse(const std::string& text, Value& out) { return Reader(text).document(out); }

// Whether got is full with pieces left out: down to `levels` levels deep an
// object or array may lack some of full's members or items (those left must
// stand in full's order); below that, everything must be whole and equal.
inline bool isWholePiecesOf(const Value& got, const Value& full, int levels)
{
    // At levels 0, for differing kinds, or for scalars, only whole equality counts.
    if (levels == 0 || got.kind != full.kind || (got.kind != Value::Object && got.kind != Value::Array))
        return got == full;
    // Each piece of got matches the next piece of full it can, in order;
    // an object's pieces match by name and value.
    bool object = got.kind == Value::Object;
    size_t j = 0;
    for (size_t i = 0; i < got.items.size(); ++i) {
        // Greedy matching: each piece of got skips forward in full until it matches. With levels
        // 1, got [1,3] against full [1,2,3] matches at 0 and then 2, but [3,1] fails because 1
        // would lie behind 3. An empty got always matches a full of the same kind.
        while (j < full.items.size() && !((!object || got.names[i] == full.names[j]) &&
                                          isWholePiecesOf(got.items[i], full.items[j], levels - 1)))
            ++j;
        if (j == full.items.size())
            return false;
        ++j;
    }
    return true;
}

} // namespace json
