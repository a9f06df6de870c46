/*
 * Defines the out-of-line members of the exception family: each object stores its message, what()
 * returns it, and every destructor is defined here.
 */
#include "core/exceptions.h"

namespace Tamvix {

Exception::Exception(const char* message) : message_(message) {}
Exception::Exception(const std::string& message) : message_(message) {}
Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message_.c_str(); }

RuntimeError::~RuntimeError() = default;
LogicError::~LogicError() = default;
InvalidArgument::~InvalidArgument() = default;

}  // namespace Tamvix
