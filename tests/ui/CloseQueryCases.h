// The close question by the status of the one open scan and a pending identification:
// the window's tests and the session's read the same table.
#pragma once

#include "platform/Types.h"
#include "scan/control/ScanResult.h"

struct TCloseQueryCase {
    nsScan::TScanStatus status;
    bool pending;
    int answer;
    bool closes;
    unsigned icon;
};

inline constexpr TCloseQueryCase kCloseQueryCases[] = {
    {nsScan::ssEnded, false, IDYES, true, MB_ICONQUESTION},
    {nsScan::ssEnded, false, IDNO, false, MB_ICONQUESTION},
    {nsScan::ssAborted, false, IDYES, true, MB_ICONQUESTION},
    {nsScan::ssRun, false, IDYES, false, MB_ICONINFORMATION},
    {nsScan::ssPause, false, IDYES, false, MB_ICONINFORMATION},
    {nsScan::ssPausing, false, IDYES, false, MB_ICONINFORMATION},
    {nsScan::ssAborting, false, IDYES, false, MB_ICONINFORMATION},
    {nsScan::ssEnded, true, IDYES, false, MB_ICONINFORMATION},
};
