// Basic types of the layer that stands in for the Windows platform.
//
// The system's own code is written against these names; they map onto Qt and
// POSIX here. Texts are QString (UTF-16, shared on copy). Handles that can be
// waited on are file descriptors; window handles name live message targets.
#pragma once

#include <QString>
#include <cstdint>

using UnicodeString = QString;

using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A window handle: a number naming a live message target, never reused.
using HWND = std::uintptr_t;

// A waitable handle: a file descriptor that becomes readable when signalled.
using HANDLE = int;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

constexpr unsigned WM_USER = 1024;
constexpr unsigned WM_CLOSE = 0x0010;

// Message box icons, buttons and answers, with the numbers callers test.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
