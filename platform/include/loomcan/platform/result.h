#pragma once
// Values that carry an error instead of throwing: every platform call reports what failed
// and the errno it failed with.
#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace loomcan::platform {

struct Error {
    std::string what;  // what was being done, with the object's name
    int code = 0;      // errno, or 0 where no system call failed

    std::string text() const;  // "what: strerror(code)"
};

// Error from the current errno.
Error systemError(std::string what);

template <typename T>
class Result {
public:
    Result(T value) : m_state(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : m_state(std::move(error)) {}  // NOLINT

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(m_state); }
    const T& value() const { return std::get<0>(m_state); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

// A result with no value.
class Status {
public:
    Status() = default;
    Status(Error error) : m_error(std::move(error)), m_failed(true) {}  // NOLINT
    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return m_error; }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace loomcan::platform
