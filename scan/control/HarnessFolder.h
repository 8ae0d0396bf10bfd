// The harness's database folder: made when missing, checked when given, and
// held for one scan at a time.
//
// Only a folder the harness makes gets mode 0700; a folder that exists keeps
// its mode (a warning says when other users can read it), and a path that is
// not a folder is refused. The hold is an advisory lock on the folder itself,
// taken before any file in it is opened or recreated, so that a second scan on
// the same folder is refused without touching the first one's files.
#pragma once

#include "platform/Types.h"

namespace nsScan {

class THarnessFolder {
public:
    THarnessFolder() = default;
    ~THarnessFolder();
    THarnessFolder(const THarnessFolder&) = delete;
    THarnessFolder& operator=(const THarnessFolder&) = delete;

    // Makes the folder when missing and takes the hold. Empty when done, else
    // the reason; warning is set when an existing folder is readable by others.
    UnicodeString Take(const UnicodeString& path, UnicodeString& warning);

private:
    int Handle = -1;
};

} // namespace nsScan
