// A system call made without the C library: for the tasks that run in the program's memory after the program
// is gone (the closers of ShareClose.cpp and ProcessEnd.cpp). They run on stacks of their own with the
// thread-local storage of a thread that may be gone, so nothing they run may touch it (errno, the stack
// protector's canary, a sanitizer's state): the result is the kernel's, a negative error number on failure.
#pragma once

#include <sys/syscall.h>

// A function such a task runs: nothing of it instrumented, no canary.
#define CORVINA_RAW [[gnu::no_sanitize("address", "thread", "undefined"), gnu::no_stack_protector]]

#if defined(__x86_64__) || defined(__aarch64__)
#define CORVINA_KERNEL_CALL 1

[[gnu::always_inline, gnu::no_sanitize("address", "thread", "undefined"),
  gnu::no_stack_protector]] inline long
KernelCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#endif
}

#endif
