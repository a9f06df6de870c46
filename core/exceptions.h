// The library's exception family: one message text each; the type tells
// the kind of failure.
#pragma once

#include <exception>
#include <string>

namespace Tamvix {

// Derives from std::exception alone, so that a handler for std::exception
// catches the whole family and one for Exception catches nothing else.
class Exception : public std::exception {
public:
    // A null text throws std::logic_error from std::string before any
    // exception of the family exists.
    explicit Exception(const char* message);
    explicit Exception(const std::string& message);
    ~Exception() override;

    const char* what() const noexcept override;

private:
    std::string message_;
};

// Malformed input, failed decryption or verification, version mismatch, replay.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
    ~RuntimeError() override;
};

// A call made in the wrong role, order or state.
class LogicError : public Exception {
public:
    using Exception::Exception;
    ~LogicError() override;
};

// A key or signature of the wrong size.
class InvalidArgument : public LogicError {
public:
    using LogicError::LogicError;
    ~InvalidArgument() override;
};

}  // namespace Tamvix
