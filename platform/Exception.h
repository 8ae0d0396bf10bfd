// The platform's exception base and the few kinds the program entry tells apart.
#pragma once

#include "platform/Types.h"

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(UnicodeString message) : Message(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override;

    UnicodeString Message;

private:
    mutable std::string what_;
};

class EInvalidPointer : public Exception {
    using Exception::Exception;
};
class EAccessViolation : public Exception {
    using Exception::Exception;
};
class EDivByZero : public Exception {
    using Exception::Exception;
};
class EOutOfMemory : public Exception {
    using Exception::Exception;
};
// An index outside a list.
class EListError : public Exception {
    using Exception::Exception;
};
