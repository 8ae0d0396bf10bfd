/*
 * Runs one scan without a window from command-line arguments. Parse fills TOptions and checks
 * them, and CriteriaOf turns them into scan criteria. RunScanHarness then holds the database
 * folder before opening the services and identifies the files. It starts the scan and pumps events
 * until the scan ends or aborts, then gathers groups of two or more files. It optionally writes
 * them as JSON and prints counts, times and peak memory. The order is fixed: hold, services,
 * identification, analysis, report.
 */
#include "scan/control/ScanHarness.h"

#include "database/Dblitedesc.h"
#include "decoding/AVLibraries.h"
#include "platform/Thread.h"
#include "scan/control/GroupsJson.h"
#include "scan/control/HarnessFolder.h"
#include "scan/control/ScanDispatcher.h"
#include "scan/control/ScanResult.h"
#include "scan/model/Device.h"
#include "scan/model/PrepareGroupPool.h"
#include "scan/model/ScanEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace nsScan {

namespace {

// These codes match the exit codes listed in kUsage.
constexpr int kExitRefused = 2;
constexpr int kExitUnwritten = 3;
constexpr int kDefaultLevel = 3;
constexpr int kPumpMs = 20;
constexpr double kMs = 1000.0;
// ru_maxrss is counted in kibibytes on Linux.
constexpr double kKiBPerMiB = 1024.0;

constexpr char kUsage[] = R"(usage: scan_bench [options] PATH...
  --mode identical|similar      default identical
  --crc                         identical mode: compare contents
  --same name,ext,size,date     the property criteria (any of them)
  --media images,videos,audio   similar mode: the media types chosen
  --level 0..6                  sensitivity (default 3)
  --rotations --negatives --same-dimension --same-proportion
  --video-same-dimension        similar videos must have equal width and height
  --threads N                   0 = the device budgets (default)
  --db DIR                      database folder (default: a temporary folder, removed at exit)
  --json FILE                   write the groups found
  --help                        print these options
Each PATH is a folder. In the JSON, a path byte that is not UTF-8 is written
as the escape \udcXX (XX its value), so every path maps back to its bytes.
Exit codes: 0 done, 2 refused, 3 done but a table row could not be written.
)";

struct TOptions {
    bool help = false;
    bool similar = false;
    bool crc = false;
    bool name = false, ext = false, size = false, date = false;
    bool images = false, videos = false, audio = false;
    int level = kDefaultLevel;
    QStringList imageOptions; // options of the image analyser
    bool videoSameDimension = false;
    int threads = 0;
    QString db;
    QString json;
    QStringList paths;
};

// Empty when the arguments are good, else the reason.
QString Parse(const QStringList& args, TOptions& o) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Consumes the next argument by advancing i; false when the option is last, so "--db"
        // alone gives "--db takes a folder".
        const auto value = [&](QString& v) {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        QString v;
        if (a == "--mode") {
            if (!value(v) || (v != "identical" && v != "similar")) return "--mode takes identical or similar";
            o.similar = v == "similar";
        } else if (a == "--crc") {
            o.crc = true;
        } else if (a == "--same") {
            if (!value(v)) return "--same takes a list of name, ext, size, date";
            // SkipEmptyParts makes "name,,size" set name and size; "--same ," sets nothing and is
            // then caught by the identical-mode check.
            for (const QString& w : v.split(',', Qt::SkipEmptyParts)) {
                if (w == "name")
                    o.name = true;
                else if (w == "ext")
                    o.ext = true;
                else if (w == "size")
                    o.size = true;
                else if (w == "date")
                    o.date = true;
                else
                    return "unknown property for --same: " + w;
            }
        } else if (a == "--media") {
            if (!value(v)) return "--media takes a list of images, videos, audio";
            for (const QString& w : v.split(',', Qt::SkipEmptyParts)) {
                if (w == "images")
                    o.images = true;
                else if (w == "videos")
                    o.videos = true;
                else if (w == "audio")
                    o.audio = true;
                else
                    return "unknown media type for --media: " + w;
            }
        } else if (a == "--level") {
            bool ok = false;
            // The comma expression stores the number, then tests ok: "abc" fails on ok, and values
            // below 0 or above kSensibilityIdentical are refused.
            if (!value(v) || (o.level = v.toInt(&ok), !ok) || o.level < 0 || o.level > kSensibilityIdentical)
                return "--level takes 0 to 6";
        } else if (a == "--rotations" || a == "--negatives" || a == "--same-dimension" ||
                   a == "--same-proportion") {
            // Image options are kept as written; CriteriaOf looks them up by the same strings.
            o.imageOptions << a;
        } else if (a == "--video-same-dimension") {
            o.videoSameDimension = true;
        } else if (a == "--threads") {
            bool ok = false;
            if (!value(v) || (o.threads = v.toInt(&ok), !ok) || o.threads < 0)
                return "--threads takes a number >= 0";
        } else if (a == "--db") {
            if (!value(v)) return "--db takes a folder";
            o.db = v;
        } else if (a == "--json") {
            if (!value(v)) return "--json takes a file";
            o.json = v;
        } else if (a == "--help") {
            // --help ends parsing at once, so later arguments, even bad ones, are never checked.
            o.help = true;
            return {};
        } else if (a.startsWith("--")) {
            return "unknown option " + a;
        } else {
            // Relative paths are made absolute against the current folder at parse time.
            o.paths << QFileInfo(a).absoluteFilePath();
        }
    }
    if (o.paths.isEmpty()) return "no PATH given";
    // Existence is checked only after all arguments, so the first missing folder is reported.
    for (const QString& path : o.paths) {
        const QFileInfo info(path);
        if (!info.exists()) return "no such folder: " + path;
        if (!info.isDir()) return "not a folder: " + path;
    }
    // Identical mode needs at least one of --crc, --same name, ext, size or date.
    if (!o.similar && !o.crc && !o.name && !o.ext && !o.size && !o.date)
        return "identical mode with nothing to compare: give --crc or --same";
    if (o.similar && !o.images && !o.videos && !o.audio)
        return "similar mode with no media type: give --media";
    return {};
}

TScanCriteria CriteriaOf(const TOptions& o) {
    TScanCriteria c{};
    // Flags of the other mode drop out: --crc with --mode similar leaves AllFilesCRC false, and
    // --media in identical mode chooses no media; the --same properties apply in both modes.
    c.ModeIdentical = o.similar ? 0 : 1;
    c.AllFilesCRC = !o.similar && o.crc;
    c.Images = o.similar && o.images;
    c.Videos = o.similar && o.videos;
    c.VideoSameDimension = o.videoSameDimension;
    c.Audios = o.similar && o.audio;
    c.Sensibility = o.level;
    c.FileName = o.name;
    c.FileExt = o.ext;
    c.FileSize = o.size;
    c.FileDate = o.date;
    c.ImageRotSym = o.imageOptions.contains("--rotations");
    c.Negative = o.imageOptions.contains("--negatives");
    c.ImageSameDimension = o.imageOptions.contains("--same-dimension");
    c.ImageSameProportion = o.imageOptions.contains("--same-proportion");
    CompleteScanCriteria(c);
    return c;
}

// done is checked before each round; each round lets queued events run for at most kPumpMs, then
// calls CheckSynchronize.
void Pump(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPumpMs);
        CheckSynchronize(1);
    }
}

QList<QList<QByteArray>> GroupsOf(TScanResult& scan, int& members) {
    QList<QList<QByteArray>> groups;
    members = 0;
    for (int i = 0; i < kPoolCount; ++i) {
        const TGroupPool* pool = scan.GetScanFile(i);
        for (int g = 0; g < pool->Groups->Count(); ++g) {
            // Only groups of two or more files are written and counted.
            if (pool->Groups->At(g)->Count() < 2) continue; // a change during the scan left it alone
            QList<QByteArray> group;
            for (const TScanItem* item : pool->Groups->At(g)->Items)
                group.append(GetFilePath(item->File));
            // members counts every path of the kept groups, masters included.
            members += static_cast<int>(group.size());
            groups.append(group);
        }
    }
    return groups;
}

double MaxRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A peak of 204800 KiB prints as 200.0 MiB.
    return static_cast<double>(usage.ru_maxrss) / kKiBPerMiB;
}

// One line: the table, its file, the reason, and what deleting the tables costs.
UnicodeString RefusalOf(const TDBLiteDesc& db, const QString& folder) {
    // With no failed table, the database itself could not be opened.
    const TDBLiteTable* t = db.DB->FailedTable;
    const QString reason =
        t ? "table " + t->Name + " (" + t->File->Path + ") cannot be used: " + t->FailureText
          : "the database in " + folder + " cannot be opened";
    // Kept to one line whatever the reason's text holds.
    const QString line = reason.simplified();
    // A reason that already ends in a period gets only a space, so the line never holds two
    // periods.
    return line + (line.endsWith('.') ? " " : ". ") + "Deleting TF.dbl, TVSH.dbl and TASH.dbl in " + folder +
           " costs only a slower next scan, which reads every file again.";
}

// The rows that could not be written during the scan, one line per table; empty when none.
QStringList UnwrittenTables(const TDBLiteDesc& db) {
    QStringList lines;
    for (const TDBLiteTable* t : {db.TF, db.TVSH, db.TASH}) {
        const UnicodeString failure = t->WriteFailure();
        if (!failure.isEmpty())
            lines << "table " + t->Name + " (" + t->File->Path + "): " + failure.simplified();
    }
    return lines;
}

} // namespace

int RunScanHarness(const QStringList& args, QTextStream& out, QTextStream& err, TScanView* view,
                   const TScanHarnessHooks& hooks) {
    TOptions o;
    const QString refused = Parse(args, o);
    // Help wins over a refusal, since Parse returns at --help before any check.
    if (o.help) {
        out << kUsage;
        out.flush();
        return 0;
    }
    if (!refused.isEmpty()) {
        err << "scan_bench: " << refused << "\n";
        // The usage text follows only an unknown option; other refusals print their reason alone.
        if (refused.startsWith("unknown option")) err << kUsage;
        err.flush();
        return kExitRefused;
    }
    // The temporary folder is made even when --db is given and is removed when the function
    // returns.
    QTemporaryDir temporary;
    const QString folder = o.db.isEmpty() ? temporary.path() : QFileInfo(o.db).absoluteFilePath();
    // Held before any file in the folder is opened, so that a second scan finds it taken and touches nothing.
    THarnessFolder hold;
    QString warning;
    // The hold comes before the services open the database, so a second scan on the folder stops
    // here with exit 2.
    const QString notHeld = hold.Take(folder, warning);
    if (!notHeld.isEmpty()) {
        err << "scan_bench: " << notHeld << "\n";
        err.flush();
        return kExitRefused;
    }
    if (!warning.isEmpty()) err << "scan_bench: warning: " << warning << "\n";
    QElapsedTimer total;
    total.start();
    // The scan's own devices: the program's list, if any, is the window's. Filled once the log exists.
    TDeviceList devices;
    const TScanServices services(folder, &devices, true);
    if (services.Opened() != dbrOk) {
        err << "scan_bench: " << RefusalOf(services.DB(), folder + "/DB") << "\n";
        err.flush();
        return kExitRefused;
    }
    // The readers of video and audio members need FFmpeg, which the program loads at start-up.
    if (o.similar && (o.videos || o.audio) && LoadAVLibraries()) {
        // The video analyser itself cannot work without them.
        if (o.videos && o.level != kSensibilityIdentical) {
            err << "scan_bench: the video libraries cannot be loaded\n";
            err.flush();
            return kExitRefused;
        }
        // Audio scans and identical-level video scans go on, with their stream details unread.
        err << "scan_bench: FFmpeg libraries missing: video and audio details stay unread\n";
    }
    for (const QString& path : o.paths)
        devices.AddLocalPath(path);
    // Every parameter without an option takes the program's default.
    TScanParams params = DefaultScanParams();
    // The run has one scan, so its id is 1.
    params.ScanId = 1;
    // 0 leaves the thread count to the device budgets.
    params.NbThreads = o.threads;

    TScanDispatcher window;
    // The scan posts its messages to the dispatcher's handle; Pump lets them through.
    TScanResult* scan = window.Add(
        std::make_unique<TScanResult>(params, CriteriaOf(o), o.paths, services.Env(), window.Handle()));
    scan->SetView(view);
    std::int64_t found = 0;
    {
        // WaitFor blocks until identification ends, and the total is read before the object is
        // destroyed at the end of the block.
        TFileIdentification identification(scan, &devices);
        identification.CreateDevicesPath(o.paths);
        identification.Start();
        identification.WaitFor();
        found = identification.FilesTotal();
    }
    // Measured from the start of total, so it also counts opening the database.
    const double identifySeconds = static_cast<double>(total.elapsed()) / kMs;
    QElapsedTimer analyse;
    analyse.start();
    // The view hook runs before StartScan, so it sees the scan from its first report.
    if (hooks.MakeView) hooks.MakeView(*scan);
    scan->StartScan();
    // An aborted scan is reported like an ended one, with the groups it formed.
    Pump([&] { return scan->GetStatus() == ssEnded || scan->GetStatus() == ssAborted; });
    const double analyseSeconds = static_cast<double>(analyse.elapsed()) / kMs;

    int members = 0;
    const QList<QList<QByteArray>> groups = GroupsOf(*scan, members);
    if (!o.json.isEmpty()) {
        QFile file(o.json);
        // A JSON file that cannot be opened refuses with exit 2 after the scan, and no figures are
        // printed.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err << "scan_bench: cannot write " << o.json << "\n";
            err.flush();
            return kExitRefused;
        }
        file.write(GroupsJson(groups));
    }
    out << "files_identified: " << found << "\n";
    out << "groups: " << groups.size() << "\n";
    out << "files_in_groups: " << members << "\n";
    out << "identify_s: " << QString::number(identifySeconds, 'f', 3) << "\n";
    out << "analyse_s: " << QString::number(analyseSeconds, 'f', 3) << "\n";
    // The total runs from before the database opened up to here, the JSON write included.
    out << "total_s: " << QString::number(static_cast<double>(total.elapsed()) / kMs, 'f', 3) << "\n";
    out << "max_rss_mib: " << QString::number(MaxRssMiB(), 'f', 1) << "\n";
    out.flush();
    const int after = hooks.AfterEnd ? hooks.AfterEnd(*scan) : 0;
    // A nonzero hook result is returned as it is, and the tables' writes are not checked.
    if (after != 0) return after;
    // The groups stand, but a later scan will read those files again.
    const QStringList unwritten = UnwrittenTables(services.DB());
    // Exit 3 means the groups stand but some table rows were not written.
    if (unwritten.isEmpty()) return 0;
    err << "scan_bench: rows not written, " << unwritten.join("; ") << "\n";
    err.flush();
    return kExitUnwritten;
}

} // namespace nsScan
