// Writes one JSON object member by member into a buffer, for replies built in one piece.
// Not thread-safe: one writer, one buffer, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace oskelo {

// The members come out in the order they are written; strings follow the escaping of
// appendJsonString. Keys are string literals of plain ASCII names and are written as they are.
class JsonObjectWriter {
public:
    // Writes the opening brace after what out already holds.
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    template <std::size_t N>
    void string(const char (&key)[N], std::string_view value) {
        appendJsonString(member(key), value);
    }
    template <std::size_t N>
    void integer(const char (&key)[N], std::int64_t value) {
        appendJsonInt(member(key), value);
    }
    template <std::size_t N>
    void boolean(const char (&key)[N], bool value) {
        member(key) += value ? "true" : "false";
    }

    // A string whose text needs no escaping (digits, signs, ASCII letters), which
    // appendText(out) appends between the quotes.
    template <std::size_t N, class AppendText>
    void plainString(const char (&key)[N], AppendText appendText) {
        std::string& out = member(key);
        out += '"';
        appendText(out);
        out += '"';
    }

    // An array with one element for each of items, each written by appendItem(out, item).
    template <std::size_t N, class Items, class AppendItem>
    void array(const char (&key)[N], const Items& items, AppendItem appendItem) {
        std::string& out = member(key);
        out += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += ',';
            first = false;
            appendItem(out, item);
        }
        out += ']';
    }

    // Writes the closing brace; nothing is written after it.
    void close() { out_ += '}'; }

private:
    // The separator and the key, put together on the stack and appended in one step, as a reply
    // writes thousands of them; the value goes to the buffer returned. N counts the literal's
    // terminating zero.
    template <std::size_t N>
    std::string& member(const char (&key)[N]) {
        char text[N + 3];  // ,"key":
        text[0] = ',';
        text[1] = '"';
        std::memcpy(text + 2, key, N - 1);
        text[N + 1] = '"';
        text[N + 2] = ':';
        const std::size_t skip = first_ ? 1 : 0;
        first_ = false;
        out_.append(text + skip, sizeof text - skip);
        return out_;
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace oskelo
