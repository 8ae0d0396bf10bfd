// The desktop's shell and folder picker, behind interfaces that tests replace.
//
// Files, folders and web links open through QDesktopServices; a file is shown
// in its folder by the file manager's org.freedesktop.FileManager1.ShowItems
// D-Bus call, else its folder opens. No command line is ever built.
#pragma once

#include "platform/Types.h"

#include <memory>

class QWidget;

class IShell {
public:
    virtual ~IShell() = default;
    // Opens a file or folder with the desktop's program for it.
    virtual bool OpenPath(const UnicodeString& path) = 0;
    // Shows the file selected in its folder.
    virtual bool ShowInFolder(const UnicodeString& path) = 0;
    // Opens a web address; only https: and http: addresses are opened.
    virtual bool OpenUrl(const UnicodeString& url) = 0;
};

class IFolderPicker {
public:
    virtual ~IFolderPicker() = default;
    // The folder the user picked in a chooser titled caption, starting at start; false when cancelled.
    virtual bool Pick(QWidget* parent, const UnicodeString& caption, const UnicodeString& start,
                      UnicodeString& picked) = 0;
};

// True for an address that may go to the browser: https: or http: with a host.
bool IsWebAddress(const UnicodeString& url);

// The process-wide instances; the desktop's own unless replaced.
IShell& Shell();
void SetShell(std::unique_ptr<IShell> shell);
IFolderPicker& FolderPicker();
void SetFolderPicker(std::unique_ptr<IFolderPicker> picker);
