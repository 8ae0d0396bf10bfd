// Short texts for the window: durations, dates, byte counts, shortened texts.
//
// The grid uses them for its file cells and counters, the scan tab for its
// elapsed time, the scan items for their packed date, the folder listing for
// dates and sizes. All are pure apart from the local time zone (dates) and the
// user's decimal separator (sizes).
//
// Packed date: year * 512 + month * 32 + day, which compares in date order.
// Date order: 0 day/month/year, 1 year/month/day, 2 month/day/year.
#pragma once

#include "core/LibGen.h"
#include "platform/Types.h"

#include <cstdint>

// The format may come from a language file: only integer conversions (d i u x X,
// with flags, width and precision) and "%%" are taken, each consuming the next
// field; any other conversion, or one beyond the fields, is copied as it is.
// Fields: hours, minutes, seconds (and milliseconds); the hours are not wrapped.
UnicodeString FormatDurationHMS(std::int64_t milliseconds, const UnicodeString& format,
                                bool withMilliseconds);
// Fields: minutes, seconds (and milliseconds); the minutes are not wrapped.
UnicodeString FormatDurationMS(std::int64_t milliseconds, const UnicodeString& format, bool withMilliseconds);

// The local date of a UTC file time, as text and/or packed date (each may be null).
void FileTimeToDateText(TFileTime fileTime, UnicodeString* dateText, std::uint32_t* packedDate, int order);
// The packed local dates of many file times in a row, as FileTimeToDateText gives
// them. Once a day comes twice, the hours of that day that a clock change (at most
// two hours) cannot move into another day are kept and answered without asking
// the zone again. The zone is read when a day is kept: one object per walk.
class TPackedDateCache {
public:
    std::uint32_t PackedDate(TFileTime fileTime);

private:
    std::int64_t First = 1, Last = 0; // the kept hours, seconds since 1970, inclusive
    std::uint32_t Packed = 0;         // their date
    std::uint32_t LastAsked = 0;      // the date of the last time asked of the zone
};

// "%.2d/%.2d/%.2d" in the order's field order; "" for an unknown order.
UnicodeString FormatDate(int day, int month, int year, int order);
UnicodeString PackedDateToText(std::uint32_t packedDate, int order);
constexpr std::uint32_t PackDate(int year, int month, int day) {
    return static_cast<std::uint32_t>(year) * 512 + static_cast<std::uint32_t>(month) * 32 +
           static_cast<std::uint32_t>(day);
}

// A size in powers of 1024 ending in " ", " Ki", " Mi", " Gi", " Ti" or " Pi";
// the caller appends the unit letter. Uses the locale's decimal separator.
UnicodeString FormatSize(std::int64_t bytes, int decimals);

// Fixed text of a scaled quantity q >= 1 with `decimals` digits after the
// separator (0 to 18): rounded once, half up, never past seven significant
// digits, the rest filled with zeros. q must be exact after scaling by a power
// of ten up to 10^6 in long double (quotients by powers of two, or floats).
UnicodeString FormatFixed(long double q, int decimals, QChar separator);

// At most maximum characters: the start (keepStart) or the end of a longer text
// with one ellipsis (U+2026) in place of the rest.
UnicodeString ShortenText(const UnicodeString& text, int maximum, bool keepStart);
