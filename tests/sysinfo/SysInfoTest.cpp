/*
 * Checks the size and frequency formatters against tables of boundary values, the memory snapshot
 * text built from fixed counters, and the parsers that read process status and meminfo text.
 * FormatByteSize steps by 1024 and FormatFrequency by 1000, and each table runs at zero and two
 * decimals with a dot separator. The live test reads this machine's counters and checks only the
 * shape of the text.
 */
#include "sysinfo/SysInfo.h"
#include "core/Logs.h"
#include "core/SystemCounters.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>

// The unit is chosen from the raw count before rounding: 1048064 / 1024 = 1023.5 rounds to "1024
// Ki" rather than becoming "1 Mi"; Pi is the largest unit, so INT64_MAX shows as 8192 Pi.
TEST(FormatByteSize, Table) {
    const std::int64_t max = INT64_MAX;
    struct {
        std::int64_t count;
        const char *d0, *d2;
    } const cases[] = {
        {0, "0 ", "0 "},
        {1, "1 ", "1 "},
        {1023, "1023 ", "1023 "},
        {1024, "1 Ki", "1.00 Ki"},
        {1536, "2 Ki", "1.50 Ki"},
        {2559, "2 Ki", "2.50 Ki"},
        {2560, "3 Ki", "2.50 Ki"},
        {1048063, "1023 Ki", "1023.50 Ki"},
        {1048064, "1024 Ki", "1023.50 Ki"},
        {1048575, "1024 Ki", "1024.00 Ki"},
        {1048576, "1 Mi", "1.00 Mi"},
        {17301503, "17 Mi", "16.50 Mi"},
        {1073741823, "1024 Mi", "1024.00 Mi"},
        {1073741824, "1 Gi", "1.00 Gi"},
        {17179869184LL, "16 Gi", "16.00 Gi"},
        {(1LL << 40) - 1, "1024 Gi", "1024.00 Gi"},
        {1LL << 40, "1 Ti", "1.00 Ti"},
        {(1LL << 50) - 1, "1024 Ti", "1024.00 Ti"},
        {1LL << 50, "1 Pi", "1.00 Pi"},
        {max, "8192 Pi", "8192.00 Pi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatByteSize(c.count, 0, '.'), c.d0) << c.count;
        EXPECT_EQ(FormatByteSize(c.count, 2, '.'), c.d2) << c.count;
    }
    // The expected texts keep four decimals and pad the rest with zeros: 1048575 / 1024 =
    // 1023.9990234 gives "1023.99900", and 17301503 / 1048576 = 16.4999990 gives "16.500000".
    EXPECT_EQ(FormatByteSize(1048575, 5, '.'), "1023.99900 Ki");
    EXPECT_EQ(FormatByteSize(1536, 18, '.'), "1.500000000000000000 Ki");
    EXPECT_EQ(FormatByteSize(17301503, 6, '.'), "16.500000 Mi");
    EXPECT_EQ(FormatByteSize(1536, 2, ','), "1,50 Ki");
}

// The same rule keeps 999999999 at "1000 M"; P is the largest unit, so INT64_MAX / 10^15 shows as
// 9223.37 P.
TEST(FormatFrequency, Table) {
    const std::int64_t max = INT64_MAX;
    struct {
        std::int64_t count;
        const char *d0, *d2;
    } const cases[] = {
        {0, "0 ", "0 "},
        {999, "999 ", "999 "},
        {1000, "1 K", "1.00 K"},
        {1499, "1 K", "1.50 K"},
        {1500, "2 K", "1.50 K"},
        {999499, "999 K", "999.50 K"},
        {999500, "1000 K", "999.50 K"},
        {1000000, "1 M", "1.00 M"},
        {3400000000LL, "3 G", "3.40 G"},
        {999999999, "1000 M", "1000.00 M"},
        {1000000000, "1 G", "1.00 G"},
        {999999999999999LL, "1000 T", "1000.00 T"},
        {1000000000000000LL, "1 P", "1.00 P"},
        {max, "9223 P", "9223.37 P"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFrequency(c.count, 0, '.'), c.d0) << c.count;
        EXPECT_EQ(FormatFrequency(c.count, 2, '.'), c.d2) << c.count;
    }
    EXPECT_EQ(FormatFrequency(17301503, 6, '.'), "17.301500 M");
}

TEST(MemorySnapshot, LinesAndFailures) {
    TPerformanceInformation perf;
    perf.PageSize = 4096;
    perf.CommitTotal = 1000000;
    perf.CommitLimit = 1023; // below 1024 pages: 0 kB
    TMemoryStatus status;
    status.MemoryLoad = 37;
    TProcessMemoryCounters proc;
    proc.WorkingSetSize = 52428800;
    proc.PeakWorkingSetSize = 62914560;

    // CommitTotal of 1000000 pages becomes 3997696 kB: the pages are cut to whole blocks of 1024
    // (976 × 1024) and taken at 4 kB each; working sets are bytes divided by 1024, so 52428800
    // gives 51200 kB.
    const QString full = FormatMemorySnapshot(0, perf, status, 0, proc);
    EXPECT_TRUE(full.startsWith("Memory snapshot:CommitTotal=\t\t3997696 kB\r\nCommitLimit=\t\t0 kB\r\n"));
    EXPECT_TRUE(full.contains("MemoryLoad=\t\t\t37 %\r\n"));
    EXPECT_TRUE(full.endsWith("PhysicalMemory.WorkingSetSize=\t51200 kB \tPeak=61440 kB\r\n"));
    EXPECT_EQ(full.count("\r\n"), 12);

    // A fourth argument of -1 drops the two process lines, so the text ends at AvailPageFile.
    const QString noProcess = FormatMemorySnapshot(0, perf, status, -1, proc);
    EXPECT_EQ(noProcess.count("\r\n"), 10);
    EXPECT_TRUE(noProcess.endsWith("AvailPageFile=\t\t0 kB\r\n"));
    // A nonzero first argument gives no text at all.
    EXPECT_EQ(FormatMemorySnapshot(24, perf, status, 0, proc), "");
}

TEST(MemorySnapshot, LiveCountersAndParsers) {
    TTestLog log;
    const QString s = GetMemorySnapshot();
    EXPECT_TRUE(s.startsWith("Memory snapshot:CommitTotal=\t\t"));
    EXPECT_EQ(s.count("\r\n"), 12);
    EXPECT_TRUE(GetRamText().endsWith("Bytes."));
    EXPECT_TRUE(GetRamText().contains("Bytes. / "));

    TProcessMemoryCounters c;
    // Sizes are kB turned into bytes: WorkingSetSize from VmRSS, the peak from VmHWM rather than
    // VmPeak, and PrivateUsage as RssAnon plus VmSwap, 30 + 2 = 32 kB.
    EXPECT_TRUE(ParseProcessStatus(
        "Name:\tx\nVmPeak:\t  100 kB\nVmHWM:\t 50 kB\nVmRSS:\t 40 kB\nRssAnon:\t 30 kB\nVmSwap:\t 2 kB\n",
        &c));
    EXPECT_EQ(c.WorkingSetSize, 40u * 1024);
    EXPECT_EQ(c.PeakWorkingSetSize, 50u * 1024);
    EXPECT_EQ(c.PrivateUsage, 32u * 1024);
    EXPECT_FALSE(ParseProcessStatus("Name:\tx\n", &c));
    TPerformanceInformation p;
    // Results are in pages of the given size: MemTotal 8000 kB × 1024 / 4096 = 2000 pages, and
    // Committed_AS 400 kB gives 100.
    EXPECT_TRUE(ParseMemInfo(
        "MemTotal: 8000 kB\nMemAvailable: 4000 kB\nCommitted_AS: 400 kB\nCommitLimit: 800 kB\n", 4096, &p));
    EXPECT_EQ(p.PhysicalTotal, 2000u);
    EXPECT_EQ(p.CommitTotal, 100u);
    EXPECT_FALSE(ParseMemInfo("MemTotal: 8000 kB\n", 4096, &p));
}
