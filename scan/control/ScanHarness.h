// RunScanHarness: a whole scan without a window, for measuring the analysers.
//
// It runs what the program runs after Start: the device list for the given
// paths, the identification threads, the scan with its pools and workers on
// the real database, and the scan's messages answered by a headless
// dispatcher. The scan's environment is its own (TScanServices): the tables
// of the --db folder, the media types without the user's lists, the default
// CRC rules, and a log in that folder when the process has none. It prints "name: value" lines
// (files_identified, groups, files_in_groups, identify_s, analyse_s, total_s, max_rss_mib) and may write the
// groups found as a JSON array of groups, each an array of absolute paths, the master file first. A path byte
// that is not UTF-8 is written as the escape \udcXX (XX its value), so that every path maps back to its
// bytes.
//
//   [options] PATH...
//   --mode identical|similar      default identical
//   --crc                         identical mode: compare contents
//   --same name,ext,size,date     the property criteria (any of them)
//   --media images,videos,audio   similar mode: the media types chosen
//   --level 0..6                  sensitivity (default 3)
//   --rotations --negatives --same-dimension --same-proportion
//   --video-same-dimension        similar videos must have equal width and height
//   --threads N                   0 = the device budgets (default)
//   --db DIR                      database folder (default: a temporary folder, removed at exit)
//   --json FILE                   write the groups found
//   --help                        print the options
//
// Each PATH must be a folder. --db makes a missing folder with mode 0700 and
// never changes the mode of one that exists (it warns when others can read
// it); it takes the folder for the whole scan before it opens or recreates any
// file there, so a second scan on the same folder is refused and touches
// nothing. A damaged table is refused with its name and reason.
//
// Every setting without an option takes the program's default. A choice with
// nothing to compare, and options of analysers that do not exist yet, are
// refused with a message. Needs a Qt application on the calling thread, which
// is the GUI thread of the platform layer.
#pragma once

#include "scan/control/ScanResult.h"

#include <QStringList>
#include <QTextStream>

#include <functional>

namespace nsScan {

// A caller's steps around the scan: MakeView once the files are identified,
// before the scan starts (it may give the scan its page); AfterEnd once the
// scan has ended and the lines are written, before the scan is freed. A
// non-zero answer of AfterEnd is the exit code.
struct TScanHarnessHooks {
    std::function<void(TScanResult& scan)> MakeView;
    std::function<int(TScanResult& scan)> AfterEnd;
};

// Returns the exit code: 0 done, 2 refused or failed (the reason on err, one
// line), 3 done but rows of a table could not be written (the groups are
// printed; one line on err names the table and the reason).
// A view, when given, is the scan's window (it sees the groups as they come).
int RunScanHarness(const QStringList& args, QTextStream& out, QTextStream& err, TScanView* view = nullptr,
                   const TScanHarnessHooks& hooks = {});

} // namespace nsScan
