// A small, strict JSON reader, for tests that read the admin tool's JSON back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarn {
namespace test {

class JsonValue {
public:
    enum Type { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };

    Type type = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;                                          // STRING, as UTF-8
    std::vector<JsonValue> items;                              // ARRAY
    std::vector<std::pair<std::string, JsonValue>> members;    // OBJECT, in the order read

    bool has(const std::string& key) const;
    // The member, or a null value when there is none (or this is no object).
    const JsonValue& operator[](const std::string& key) const;
    // The element, or a null value when out of range (or this is no array).
    const JsonValue& operator[](std::size_t index) const;
    std::size_t size() const { return type == OBJECT ? members.size() : items.size(); }
};

// Reads one JSON value that must fill the whole text (white space around it
// aside). False with a reason in `error` when the text is not valid JSON.
bool parseJson(const std::string& text, JsonValue& value, std::string& error);

// The code point in UTF-8, as the reader gives a \u escape back.
std::string utf8Of(unsigned code);

} // namespace test
} // namespace tarn
