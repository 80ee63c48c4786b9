// A small JSON reader for the tests: parses a whole document into a tree, or says where
// it stopped. Enough for what `describe --json` writes (objects, arrays, strings with
// escapes, numbers, booleans, null).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace headset_sim_test {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t number = 0; // a number without a fraction
    double real = 0;    // any number
    std::string string;
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;

    // The member `name`; a null value when absent or not an object.
    const JsonValue& operator[](const std::string& name) const;
    bool Has(const std::string& name) const { return object.count(name) != 0; }
};

// The document, or nothing with `error` set ("at 120: expected ','").
std::optional<JsonValue> ParseJson(const std::string& text, std::string* error);

// Whether a filter of `describe --json` lists the category ("RENDER", "TOPOLOGY", ...).
bool HasCategory(const JsonValue& filter, const std::string& category);

} // namespace headset_sim_test
