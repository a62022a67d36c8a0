// Errors as values: a user-facing text, an optional typed code and the cause it was built from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace oskelo {

// What an error's code means.
enum class ErrorKind {
    None,        // no code (code is 0)
    HttpStatus,  // code is the HTTP status of a refused request, e.g. a refused upgrade
    System,      // code is the system's error number (errno; on Windows, GetLastError's number)
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::None;
    int code = 0;  // read as `kind` says; 0 with ErrorKind::None
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    Error(std::string t, ErrorKind k, int c) : text(std::move(t)), kind(k), code(c) {}

    static Error httpStatus(std::string t, int status) { return {std::move(t), ErrorKind::HttpStatus, status}; }
    static Error system(std::string t, int err) { return {std::move(t), ErrorKind::System, err}; }

    // Builds "prefix + cause.text + suffix" and keeps the cause attached, so callers can still
    // reach the original failure behind a user-facing text.
    static Error wrap(const std::string& prefix, const Error& cause, const std::string& suffix = "") {
        Error e(prefix + cause.text + suffix);
        e.cause = std::make_shared<const Error>(cause);
        return e;
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::move(error)) {}       // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace oskelo
