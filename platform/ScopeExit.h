// TScopeExit: a clean-up that runs when its scope ends, on every way out
// (a return or an exception), in place of a clean-up written before each
// return and again in a catch block. The clean-up must not throw.
#pragma once

#include <utility>

template <class F> class TScopeExit {
public:
    explicit TScopeExit(F cleanUp) : cleanUp_(std::move(cleanUp)) {}
    ~TScopeExit() { cleanUp_(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

private:
    F cleanUp_;
};
