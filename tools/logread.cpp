// corvina-logread: prints the entries of a Corvina log file as plain text.
#include "core/LogReader.h"

#include <cstdio>

// Exits with status 2 unless exactly one argument, the log file's path, is given.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvina-logread Logs.txt\n");
        return 2;
    }
    const TLogFile log = ReadLogFile(QString::fromLocal8Bit(argv[1]));
    // A file with neither a byte-order mark nor any entry is refused with status 1; one with a
    // mark but no readable entries prints nothing and exits 0.
    if (!log.HasBom && log.Entries.isEmpty()) {
        std::fprintf(stderr, "corvina-logread: %s is not a log file\n", argv[1]);
        return 1;
    }
    // fputs adds no separator, so each entry is printed exactly as read, as UTF-8.
    for (const QString& e : log.Entries)
        std::fputs(qUtf8Printable(e), stdout);
    if (log.BadRecords)
        std::fprintf(stderr, "corvina-logread: %d damaged record(s) skipped\n", log.BadRecords);
    return 0;
}
