#include "core/Format.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <utility>

#include <cstdlib>
#include <ctime>

namespace {

const QString kEllipsis(QChar(0x2026));

TEST(FormatSize, PowersOf1024) {
    QLocale::setDefault(QLocale::c());
    const struct {
        std::int64_t bytes;
        int decimals;
        const char* expected;
    } cases[] = {
        {0, 2, "0 "},
        {1, 2, "1 "},
        {512, 2, "512 "},
        {1023, 2, "1023 "},
        {1024, 2, "1.00 Ki"},
        {1024, 0, "1 Ki"},
        {1536, 2, "1.50 Ki"},
        {1536, 3, "1.500 Ki"},
        {1048575, 2, "1024.00 Ki"},
        {1048576, 2, "1.00 Mi"},
        {5368709120LL, 2, "5.00 Gi"},
        {1LL << 40, 2, "1.00 Ti"},
        {1LL << 50, 2, "1.00 Pi"},
        {(1LL << 50) * 4000, 2, "4000.00 Pi"},
        {INT64_MAX, 0, "8192 Pi"},
        {123456789, 3, "117.738 Mi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.bytes, c.decimals), c.expected) << c.bytes;
}

// The value is rounded once, half up, to the decimals shown (at most seven
// significant digits); rounding to seven digits first would round twice.
TEST(FormatSize, RoundsOnceToTheDigitsShown) {
    QLocale::setDefault(QLocale::c());
    const struct {
        std::int64_t bytes;
        int decimals;
        const char* expected;
    } cases[] = {
        {131241, 2, "128.17 Ki"},      // 128.1650390625
        {131159, 2, "128.08 Ki"},      // 128.0849609375
        {1152, 2, "1.13 Ki"},          // 1.125: a tie goes up
        {2560, 0, "3 Ki"},             // 2.5
        {1088, 3, "1.063 Ki"},         // 1.0625
        {1048575, 3, "1023.999 Ki"},   // 1023.9990234375
        {1048575, 5, "1023.99900 Ki"}, // seven significant digits, then zeros
        {1073741823, 2, "1024.00 Mi"}, // a carry into a fourth integer digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.bytes, c.decimals), c.expected) << c.bytes << " " << c.decimals;
}

TEST(FormatSize, UsesTheLocalesDecimalSeparator) {
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    EXPECT_EQ(FormatSize(1536, 2), "1,50 Ki");
    EXPECT_EQ(FormatSize(1048575, 2), "1024,00 Ki"); // no thousands separator
    QLocale::setDefault(QLocale::c());
}

TEST(FormatDuration, FieldsIntoTheFormat) {
    const struct {
        bool hms;
        std::int64_t ms;
        const char* format;
        bool withMs;
        const char* expected;
    } cases[] = {
        {true, 0, "%.1d:%.2d:%.2d", false, "0:00:00"},
        {true, 3723456, "%.1d:%.2d:%.2d", false, "1:02:03"},
        {true, 90061000, "%.1d:%.2d:%.2d", false, "25:01:01"}, // hours past 24
        {true, 3723456, "%d:%.2d:%.2d.%.3d", true, "1:02:03.456"},
        {false, 3725000, "%.2d:%.2d", false, "62:05"}, // minutes past 60
        {false, 59999, "%.2d:%.2d", false, "00:59"},
        {false, 125000, "%.1d'  %.2d\"", false, "2'  05\""},
        {false, 61007, "%d:%02d,%03d", true, "1:01,007"},
        {false, 61007, "%-3d|%+d", false, "1  |+1"},
        {false, 754000, "%x %X|%5d|%-4d|", true,
         "c 22|    0|%-4d|"}, // hexadecimal, width; a fourth field is not there
    };
    for (const auto& c : cases) {
        const UnicodeString text =
            c.hms ? FormatDurationHMS(c.ms, c.format, c.withMs) : FormatDurationMS(c.ms, c.format, c.withMs);
        EXPECT_EQ(text, c.expected) << c.format;
    }
}

// The format may come from a language file: only integer conversions take fields.
TEST(FormatDuration, FormatFromOutsideTakesOnlyIntegers) {
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"%.2d:%.2d", "01:05"},
        {"%s and %.2d", "%s and 01"},
        {"%n%.2d", "%n01"},
        {"%p %f %.2d", "%p %f 01"},
        {"%.2d:%.2d:%.2d:%.2d", "01:05:%.2d:%.2d"}, // more conversions than fields
        {"%*d %.2d", "%*d 01"},
        {"100%% %d", "100% 1"},
        {"%999999d|%d", "%999999d|1"},                             // a width no label needs
        {"%99999999999999999999d|%d", "%99999999999999999999d|1"}, // and one past any int
        {"trailing %", "trailing %"},
        {"%.2", "%.2"},
        {"%lld:%ld", "1:5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDurationMS(65000, c.format, false), c.expected) << c.format;
}

TEST(FormatDate, OrdersAndPackedDates) {
    const struct {
        int day, month, year, order;
        const char* expected;
    } cases[] = {
        {5, 3, 2018, 0, "05/03/2018"},
        {5, 3, 2018, 1, "2018/03/05"},
        {5, 3, 2018, 2, "03/05/2018"},
        {5, 3, 2018, 3, ""},
        {5, 3, 2018, -1, ""},
        {1, 1, 7, 0, "01/01/07"},
        {31, 12, 12345, 1, "12345/12/31"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDate(c.day, c.month, c.year, c.order), c.expected);

    EXPECT_EQ(PackDate(2018, 3, 5), 1033317u);
    EXPECT_EQ(PackedDateToText(1033317, 0), "05/03/2018");
    EXPECT_EQ(PackedDateToText(1033317, 1), "2018/03/05");
    EXPECT_EQ(PackedDateToText(1033317, 7), "");
    EXPECT_LT(PackDate(2018, 12, 31), PackDate(2019, 1, 1));
    EXPECT_LT(PackDate(2018, 1, 31), PackDate(2018, 2, 1));
}

// Pins the time zone for one test and restores it.
class PinnedZone {
public:
    explicit PinnedZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~PinnedZone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

TFileTime FileTimeOfUtc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day, tm.tm_hour = hour, tm.tm_min = minute;
    return static_cast<TFileTime>(timegm(&tm)) * 10000000ULL + 116444736000000000ULL;
}

// Times in a row, each day asked twice or more, through the days of both clock changes
// and their midnights, in zones whose midnights and changes fall apart: every answer is
// the one FileTimeToDateText gives.
TEST(PackedDateCache, AgreesWithTheZoneAroundClockChanges) {
    for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+0545>-5:45", "EST5EDT,M3.2.0,M11.1.0",
                           "<-03>3<-02>,M10.1.0/0,M2.3.0/0"}) {
        SCOPED_TRACE(tz);
        PinnedZone zone(tz);
        TPackedDateCache cache;
        int wrong = 0;
        for (const auto& [month, day] : {std::pair{3, 24}, {10, 27}, {3, 9}, {11, 2}, {2, 15}, {10, 1}}) {
            const TFileTime start = FileTimeOfUtc(2018, month, day, 0, 0);
            // Every 7 minutes over four days, each time twice.
            for (std::uint64_t step = 0; step < 4 * 24 * 60 / 7; ++step)
                for (int again = 0; again < 2; ++again) {
                    const TFileTime time = start + step * 7 * 60 * 10000000ULL;
                    std::uint32_t packed = 0;
                    FileTimeToDateText(time, nullptr, &packed, 0);
                    wrong += cache.PackedDate(time) != packed;
                }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(FileTimeToDateText, LocalDateAcrossMidnight) {
    PinnedZone zone("CET-1CEST,M3.5.0,M10.5.0/3"); // Central Europe, an hour ahead, two in summer
    const struct {
        TFileTime time;
        const char* text;
        std::uint32_t packed;
    } cases[] = {
        {FileTimeOfUtc(2017, 12, 31, 23, 30), "01/01/2018", PackDate(2018, 1, 1)},
        {FileTimeOfUtc(2017, 12, 31, 22, 30), "31/12/2017", PackDate(2017, 12, 31)},
        // Summer time of that date, whatever the season now.
        {FileTimeOfUtc(2018, 6, 30, 22, 30), "01/07/2018", PackDate(2018, 7, 1)},
        {FileTimeOfUtc(2018, 3, 5, 12, 0), "05/03/2018", 1033317},
    };
    for (const auto& c : cases) {
        UnicodeString text;
        std::uint32_t packed = 0;
        FileTimeToDateText(c.time, &text, &packed, 0);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(packed, c.packed);
    }
    // Either place may be left out.
    std::uint32_t packed = 0;
    FileTimeToDateText(cases[0].time, nullptr, &packed, 0);
    EXPECT_EQ(packed, PackDate(2018, 1, 1));
    UnicodeString text;
    FileTimeToDateText(cases[0].time, &text, nullptr, 1);
    EXPECT_EQ(text, "2018/01/01");
}

// Before 1970 a fraction of a second still belongs to the second it started in.
TEST(FileTimeToDateText, FractionOfASecondBefore1970) {
    PinnedZone zone("UTC0");
    const TFileTime halfSecondBefore = FileTimeOfUtc(1970, 1, 1, 0, 0) - 5000000;
    UnicodeString text;
    std::uint32_t packed = 0;
    FileTimeToDateText(halfSecondBefore, &text, &packed, 0);
    EXPECT_EQ(text, "31/12/1969");
    EXPECT_EQ(packed, PackDate(1969, 12, 31));
}

TEST(ShortenText, KeepsStartOrEnd) {
    const QString text22 = "abcdefghijklmnopqrstuv";
    const struct {
        QString text;
        int maximum;
        bool keepStart;
        QString expected;
    } cases[] = {
        {text22, 10, true, "abcdefghi" + kEllipsis},
        {text22, 10, false, kEllipsis + "nopqrstuv"},
        {"abcdefghij", 10, true, "abcdefghij"},
        {"abcdefghij", 10, false, "abcdefghij"},
        {"abc", 1, true, kEllipsis},
        {"abc", 0, false, kEllipsis},
        {"abc", -5, true, kEllipsis},
        {"", 0, true, ""},
    };
    for (const auto& c : cases) {
        const QString result = ShortenText(c.text, c.maximum, c.keepStart);
        EXPECT_EQ(result, c.expected) << c.text.toStdString() << " " << c.maximum;
        if (c.text.size() > c.maximum && c.maximum >= 1) {
            EXPECT_EQ(result.size(), c.maximum);
        }
    }
}

} // namespace
