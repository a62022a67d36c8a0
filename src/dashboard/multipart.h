// The upload's body: multipart/form-data or multipart/mixed (RFC 7578, RFC 2046), read as it
// streams in. Pure text rules and a push parser without I/O; not thread-safe, one per request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace oskelo::dashboard {

// The boundary of a Content-Type value naming multipart/form-data or multipart/mixed. Type,
// subtype and parameter names match in any letter case; the value is a token or a quoted
// string; other parameters (charset) are ignored. Nullopt for any other media type, a missing,
// empty or repeated boundary, or a parameter list that cannot be read.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// The file name that a part's Content-Disposition value gives: "filename*" (UTF-8 or ISO-8859-1,
// percent-encoded) before "filename"; nullopt when it names none, or an empty one (a plain form
// field). An error for a value that cannot be read or a charset other than those two.
Result<std::optional<std::string>> partFileName(std::string_view contentDisposition);

class MultipartReader {
public:
    // A part begins: its file name as partFileName gives it. Returning false stops the reader.
    using PartStart = std::function<bool(const std::optional<std::string>& fileName)>;
    // Bytes of the current part's content, in order. Returning false stops the reader.
    using PartData = std::function<bool(const char* data, std::size_t n)>;

    MultipartReader(std::string boundary, PartStart onPart, PartData onData);

    // Takes the next bytes of the body. False once the body is malformed or a callback said
    // stop; error() then tells which.
    bool feed(const char* data, std::size_t n);
    // True when the closing boundary has been read.
    bool complete() const { return state_ == State::End; }

    enum class Failure { None, Malformed, BadFileName, Stopped };
    Failure failure() const { return failure_; }
    const std::string& error() const { return error_; }

private:
    enum class State { Preamble, Head, Data, End, Failed };
    enum class Delimiter { Yes, No, More };
    bool fail(Failure f, std::string text);
    // Whether the delimiter text at `at` ends a part: followed by "--" (the last one; `next`
    // becomes npos) or by padding and CRLF (`next` is where the part's head starts).
    Delimiter delimiterAt(std::size_t at, std::size_t& next) const;
    bool startPart(std::string_view head);

    std::string delimiter_;  // CRLF "--" boundary
    PartStart onPart_;
    PartData onData_;
    std::string buf_;
    State state_ = State::Preamble;
    Failure failure_ = Failure::None;
    std::string error_;
};

}  // namespace oskelo::dashboard
