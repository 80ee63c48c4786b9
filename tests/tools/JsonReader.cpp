// The tests' JSON reader.
#include "JsonReader.h"

namespace headset_sim_test {

namespace {

// Recursive descent over the text: m_at is the one read position that every method advances, and
// the first failure's message lands in error.
class Parser {
public:
    // Only a reference to the text is kept, so the text must outlive the parser.
    explicit Parser(const std::string& text) : m_text(text) {}

    // After one value, only whitespace may follow. For "1 2", the value ends at 1, Space moves to
    // 2, and the parse fails with "at 2: text after the document".
    bool Document(JsonValue* value) {
        if (!Value(value, 0)) {
            return false;
        }
        Space();
        return m_at == m_text.size() || Fail("text after the document");
    }

    std::string error;

private:
    // Only the first message is kept, so an inner reason such as "expected a string" survives the
    // outer "expected a member". It always returns false, so callers can write return Fail(...) or
    // || Fail(...).
    bool Fail(const std::string& what) {
        if (error.empty()) {
            error = "at " + std::to_string(m_at) + ": " + what;
        }
        return false;
    }

    void Space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r' || m_text[m_at] == '\t')) {
            ++m_at;
        }
    }

    // Whitespace is skipped even when c does not match; c is consumed only on a match.
    bool Take(char c) {
        Space();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    // There is no whitespace skip and no check of what follows, so "truex" takes "true" and leaves
    // "x" for the caller to reject.
    bool Word(const char* word) {
        std::string w(word);
        if (m_text.compare(m_at, w.size(), w) == 0) {
            m_at += w.size();
            return true;
        }
        return false;
    }

    // Characters are appended to *out; nothing is cleared first.
    bool String(std::string* out) {
        if (!Take('"')) {
            return Fail("expected a string");
        }
        while (m_at < m_text.size() && m_text[m_at] != '"') {
            char c = m_text[m_at++];
            // Raw bytes below 0x20 are refused, while bytes of 0x80 and above pass through
            // unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail("control character in a string");
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (m_at >= m_text.size()) {
                return Fail("string ends in an escape");
            }
            char e = m_text[m_at++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                *out += e;
                break;
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            case 'r':
                *out += '\r';
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'u': {
                if (m_at + 4 > m_text.size()) {
                    return Fail("short \\u escape");
                }
                unsigned long code = std::stoul(m_text.substr(m_at, 4), nullptr, 16);
                m_at += 4;
                if (code >= 0x80) {
                    return Fail("\\u escape beyond ASCII");
                }
                *out += char(code);
                break;
            }
            default:
                return Fail("unknown escape");
            }
        }
        // Reaching here means the loop ran out of text before finding a closing quote.
        if (m_at >= m_text.size()) {
            return Fail("string without its end");
        }
        ++m_at;
        return true;
    }

    // depth is the number of containers around the value. 65 nested brackets parse, but a 66th is
    // rejected because its Value call gets depth 65.
    bool Value(JsonValue* value, int depth) {
        if (depth > 64) {
            return Fail("nested too deep");
        }
        Space();
        if (m_at >= m_text.size()) {
            return Fail("expected a value");
        }
        char c = m_text[m_at];
        if (c == '{') {
            ++m_at;
            value->kind = JsonValue::Kind::Object;
            if (Take('}')) {
                return true;
            }
            do {
                std::string name;
                if (!String(&name) || !Take(':')) {
                    return Fail("expected a member");
                }
                // A repeated name is refused rather than overwritten: {"a":1,"a":2} fails with
                // "member 'a' twice".
                if (value->object.count(name) != 0) {
                    return Fail("member '" + name + "' twice");
                }
                // object[name] creates the member first, and it is then filled in place.
                if (!Value(&value->object[name], depth + 1)) {
                    return false;
                }
            } while (Take(','));
            return Take('}') || Fail("expected ',' or '}'");
        }
        if (c == '[') {
            ++m_at;
            value->kind = JsonValue::Kind::Array;
            if (Take(']')) {
                return true;
            }
            do {
                // The element is appended first, so the recursive call can fill it where it sits.
                value->array.emplace_back();
                if (!Value(&value->array.back(), depth + 1)) {
                    return false;
                }
            } while (Take(','));
            return Take(']') || Fail("expected ',' or ']'");
        }
        if (c == '"') {
            value->kind = JsonValue::Kind::String;
            return String(&value->string);
        }
        if (Word("true") || Word("false")) {
            value->kind = JsonValue::Kind::Bool;
            // After "true", the last two characters read are 'u' and 'e'; after "false", they are
            // 's' and 'e'. So only true sets the flag.
            value->boolean = m_text[m_at - 1] == 'e' && m_text[m_at - 2] == 'u';
            return true;
        }
        // null leaves kind at its default, Null.
        if (Word("null")) {
            return true;
        }
        // The number path is also where any unrecognised character ends up. Without a digit, it
        // fails as "expected a value".
        size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') {
            ++m_at;
        }
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            ++m_at;
        }
        if (m_at == start || (m_at == start + 1 && m_text[start] == '-')) {
            return Fail("expected a value");
        }
        size_t integer = m_at;
        auto digits = [this]() {
            size_t first = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
                ++m_at;
            }
            return m_at > first;
        };
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            if (!digits()) {
                return Fail("expected digits after '.'");
            }
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) {
                ++m_at;
            }
            if (!digits()) {
                return Fail("expected an exponent");
            }
        }
        value->kind = JsonValue::Kind::Number;
        // number takes only the integer part, while real takes the whole text: "-2.5e1" gives -2
        // and -25.0.
        value->number = std::stoll(m_text.substr(start, integer - start));
        value->real = std::stod(m_text.substr(start, m_at - start));
        return true;
    }

    const std::string& m_text;
    size_t m_at = 0;
};

} // namespace

// A missing name, or any name on a non-object (whose map is empty), returns one shared static
// null. Chains like doc["a"]["b"] therefore neither throw nor insert.
const JsonValue& JsonValue::operator[](const std::string& name) const {
    static const JsonValue none;
    auto it = object.find(name);
    return it == object.end() ? none : it->second;
}

// On failure, *error is set and the partly built value is dropped.
std::optional<JsonValue> ParseJson(const std::string& text, std::string* error) {
    Parser parser(text);
    JsonValue value;
    if (!parser.Document(&value)) {
        *error = parser.error;
        return std::nullopt;
    }
    return value;
}

bool HasCategory(const JsonValue& filter, const std::string& category) {
    // If "categories" is absent, the lookup yields the empty array, so the result is false.
    for (const JsonValue& c : filter["categories"].array) {
        if (c.string == category) {
            return true;
        }
    }
    return false;
}

} // namespace headset_sim_test
