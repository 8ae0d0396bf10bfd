/*
 * Builds what() from Message on each call, keeping the bytes in what_ so the pointer outlives the
 * call; a failed conversion gives "Exception".
 */
#include "platform/Exception.h"

const char* Exception::what() const noexcept {
    try {
        what_ = Message.toStdString();
    } catch (...) {
        return "Exception";
    }
    return what_.c_str();
}
