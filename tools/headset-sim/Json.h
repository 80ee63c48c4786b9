// A small JSON writer for `describe --json`: objects and arrays nested by hand, strings
// escaped, two-space indentation. Host code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace headset_sim {

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // The name of the next member of the current object.
    JsonWriter& Key(const std::string& name);
    JsonWriter& String(const std::string& value);
    JsonWriter& Number(int64_t value);
    // A number with a fraction, written with up to six significant digits.
    JsonWriter& Real(double value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    const std::string& Text() const { return m_text; }

private:
    void BeforeValue();
    void Newline();

    std::string m_text;
    std::vector<bool> m_first; // per open container: nothing written in it yet
    bool m_afterKey = false;
};

} // namespace headset_sim
