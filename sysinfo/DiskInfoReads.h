// Disk information read off the calling thread, each volume with a bound.
//
// statvfs, and the volume probe after it, wait for as long as a volume's
// server pleases: a stopped FUSE or network server holds the asking thread for
// good. So each mount point is read by a worker of its own, and a point whose
// worker is still in the system gets no second one: a new request waits on the
// same answer. The caller waits up to a bound of its choice and takes what has
// answered. A point still silent kDiskInfoAnswerMs after its worker started is
// logged once ("The volume does not answer.") and stands, until it answers, as
// a volume whose information does not read (GetMountDiskInfo: the mount
// table's facts, Mounted false). An answer that comes after the caller stopped
// waiting reaches the caller's callback on the GUI thread, as long as the
// callback's context object lives.
#pragma once

#include "sysinfo/DiskInfo.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <vector>

// How long a volume has to answer before it is logged as one that does not.
constexpr int kDiskInfoAnswerMs = 1000;

struct TDiskInfoRead {
    TDiskInfo Info;
    bool Answered = false; // false: Info is the mount table's, the volume not heard yet
};

// An answer that came late: the path as asked and its information.
using TLateDiskInfo = std::function<void(const UnicodeString& path, const TDiskInfo& info)>;

// The information of each path, in order. Waits at most waitMs, and for each
// point no longer than its own bound. A late answer goes to late (on the GUI
// thread) while context lives; without context nothing is told later.
std::vector<TDiskInfoRead> ReadDiskInfos(const QStringList& paths, const TDiskSources& sources, int waitMs,
                                         QObject* context = nullptr, TLateDiskInfo late = {});

// Whether the volume at the mount point has a read in the system that is past its bound.
bool DiskInfoOverdue(const UnicodeString& path, const TDiskSources& sources = SystemDiskSources());

// The workers still waiting on a volume.
int RunningDiskInfoReads();
