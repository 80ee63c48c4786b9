// The JSON writer.
#include "Json.h"

#include <cmath>
#include <cstdio>

namespace headset_sim {

// Indents two spaces per open container, since m_first holds one entry per open container; a value
// inside an array inside an object gets four spaces.
void JsonWriter::Newline() {
    m_text += '\n';
    m_text.append(2 * m_first.size(), ' ');
}

// A value that follows a Key stays on the key's line. Otherwise, inside a container, every value
// but the first is preceded by a comma, and each value starts on a new indented line. A top-level
// value gets neither.
void JsonWriter::BeforeValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back()) {
            m_text += ',';
        }
        m_first.back() = false;
        Newline();
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    m_text += '{';
    m_first.push_back(true);
    return *this;
}

// An object that received nothing closes on its own line as "{}"; closing the outermost object
// also ends the text with a newline, which EndArray does not add.
JsonWriter& JsonWriter::EndObject() {
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty) {
        Newline();
    }
    m_text += '}';
    if (m_first.empty()) {
        m_text += '\n';
    }
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    m_text += '[';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty) {
        Newline();
    }
    m_text += ']';
    return *this;
}

// The name is written through String, so it is escaped and takes the comma and newline; m_afterKey
// then keeps the value on the key's line.
JsonWriter& JsonWriter::Key(const std::string& name) {
    String(name);
    m_text += ": ";
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
    BeforeValue();
    m_text += '"';
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            m_text += "\\\"";
            break;
        case '\\':
            m_text += "\\\\";
            break;
        case '\n':
            m_text += "\\n";
            break;
        case '\t':
            m_text += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                m_text += escape;
            } else {
                m_text += char(c);
            }
        }
    }
    m_text += '"';
    return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
    BeforeValue();
    m_text += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Real(double value) {
    BeforeValue();
    char text[32];
    // JSON has no infinities nor NaN.
    std::snprintf(text, sizeof(text), "%g", std::isfinite(value) ? value : 0.0);
    m_text += text;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    m_text += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    m_text += "null";
    return *this;
}

} // namespace headset_sim
