/*
 * Turns numbers into short window texts: durations through a caller's printf-like format,
 * day/month/year triples and packed dates into two-digit slash texts, UTC file times into local
 * dates, byte counts into 1024-based sizes, and long texts into shortened ones. The duration
 * functions split milliseconds into fields and hand them to FormatFields, which rebuilds each
 * accepted integer directive for snprintf. File times go through UnixSeconds and LocalTime, either
 * once per call in FileTimeToDateText or through a TPackedDateCache that keeps one day's hours
 * between calls. FormatSize picks the unit by the highest set bit and leaves the digits to
 * FormatFixed.
 */
#include "core/Format.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr int kMaxFieldWidth = 64; // width and precision beyond this are not meant for a label
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 1970-01-01 in 100 ns since 1601
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr QChar kEllipsis(0x2026);
constexpr int kSignificantDigits = 7; // of a size shown in a unit

// Formats the fields with a caller's format, taking only integer conversions.
UnicodeString FormatFields(const UnicodeString& format, const std::int64_t* fields, int count) {
    QString result;
    int next = 0;
    const int n = format.size();
    // Walks the format once and copies plain characters; next counts the fields used, so each
    // accepted integer directive takes the next field in order. Example: "%02d:%02d" with fields 1
    // and 5 gives "01:05".
    for (int i = 0; i < n; ++i) {
        if (format[i] != '%') {
            result += format[i];
            continue;
        }
        if (i + 1 < n && format[i + 1] == '%') {
            result += '%';
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        int j = i + 1;
        QByteArray directive = "%";
        while (j < n && QByteArray("-+ 0#").contains(static_cast<char>(format[j].unicode())))
            directive += char(format[j++].unicode());
        int width = 0, precision = -1;
        while (j < n && format[j].isDigit() && format[j].unicode() < 128)
            width = std::min(width * 10 + (format[j++].unicode() - '0'), 10 * kMaxFieldWidth);
        if (j < n && format[j] == '.') {
            precision = 0;
            ++j;
            while (j < n && format[j].isDigit() && format[j].unicode() < 128)
                precision = std::min(precision * 10 + (format[j++].unicode() - '0'), 10 * kMaxFieldWidth);
        }
        // The caller's length letters are skipped, and "ll" is added below, so the directive
        // always matches the long long argument.
        while (j < n && (format[j] == 'l' || format[j] == 'h'))
            ++j;
        const char conversion = j < n ? static_cast<char>(format[j].unicode()) : 0;
        const bool integer = conversion && QByteArray("diuxX").contains(conversion);
        // A refused directive uses no field. It is copied through its conversion character, or to
        // the end when the format ends inside it. With three fields, a fourth %d stays literal.
        if (!integer || next >= count || width > kMaxFieldWidth || precision > kMaxFieldWidth) {
            result += format.mid(i, j < n ? j - i + 1 : j - i); // copied as it is
            // i lands on the last copied character so that the loop's ++i continues after it.
            i = j < n ? j : n - 1;
            continue;
        }
        if (width > 0) directive += QByteArray::number(width);
        if (precision >= 0) directive += "." + QByteArray::number(precision);
        directive += "ll";
        directive += conversion;
        // Width and precision are at most 64 here, so the digits, sign and padding fit in 160
        // bytes.
        char buffer[2 * kMaxFieldWidth + 32];
        std::snprintf(buffer, sizeof buffer, directive.constData(), static_cast<long long>(fields[next++]));
        result += QString::fromLatin1(buffer);
        i = j;
    }
    return result;
}

} // namespace

UnicodeString FormatDurationHMS(std::int64_t ms, const UnicodeString& format, bool withMilliseconds) {
    // Hours are not wrapped at a day. Example: 3725004 ms gives 1, 2, 5 and 4. Without
    // milliseconds only three fields are passed, so a fourth directive is copied as it is.
    const std::int64_t fields[4] = {ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000};
    return FormatFields(format, fields, withMilliseconds ? 4 : 3);
}

UnicodeString FormatDurationMS(std::int64_t ms, const UnicodeString& format, bool withMilliseconds) {
    // Minutes hold all whole minutes: 3725004 ms gives 62, 5 and 4.
    const std::int64_t fields[3] = {ms / 60000, (ms % 60000) / 1000, ms % 1000};
    return FormatFields(format, fields, withMilliseconds ? 3 : 2);
}

UnicodeString FormatDate(int day, int month, int year, int order) {
    int a, b, c;
    // Only orders 0 to 2 are known; any other order gives the empty text.
    switch (order) {
    case 0:
        a = day, b = month, c = year;
        break;
    case 1:
        a = year, b = month, c = day;
        break;
    case 2:
        a = month, b = day, c = year;
        break;
    default:
        return {};
    }
    // %.2d pads with zeros to at least two digits: day 5 gives 05, while a four-digit year keeps
    // all four.
    return QString::asprintf("%.2d/%.2d/%.2d", a, b, c);
}

UnicodeString PackedDateToText(std::uint32_t packed, int order) {
    // Reverses PackDate. The low five bits hold the day, the next four the month and the rest the
    // year, because PackDate multiplies the month by 32 and the year by 512.
    return FormatDate(static_cast<int>(packed & 31), static_cast<int>((packed >> 5) & 15),
                      static_cast<int>(packed >> 9), order);
}

namespace {

// Rounded down, so that a time before 1970 stays in the second it started in.
std::int64_t UnixSeconds(TFileTime fileTime) {
    const std::int64_t units = static_cast<std::int64_t>(fileTime) - kFileTimeUnixEpoch;
    std::int64_t whole = units / kFileTimeUnitsPerSecond;
    // Integer division truncates toward zero. One is taken away on a negative remainder so that
    // the result is the floor: -1 unit gives -1, not 0.
    if (units % kFileTimeUnitsPerSecond < 0) --whole;
    return whole;
}

// The zone's offset at that date (summer or winter time), as the file manager shows it.
std::tm LocalTime(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The C library applies the zone's rules, so the offset can differ from date to date.
    localtime_r(&time, &local);
    return local;
}

std::uint32_t PackedDateOf(const std::tm& local) {
    return PackDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kClockChangeMargin = 7200;

} // namespace

void FileTimeToDateText(TFileTime fileTime, UnicodeString* dateText, std::uint32_t* packedDate, int order) {
    const std::tm local = LocalTime(UnixSeconds(fileTime));
    if (dateText) *dateText = FormatDate(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, order);
    if (packedDate) *packedDate = PackedDateOf(local);
}

// The kept hours start two hours after the day's midnight as the time's offset puts
// it and end two hours before the next; the offset is the same at both ends.
std::uint32_t TPackedDateCache::PackedDate(TFileTime fileTime) {
    const std::int64_t seconds = UnixSeconds(fileTime);
    // A new object has First 1 and Last 0, an empty range, so its first call always asks the zone.
    if (seconds >= First && seconds <= Last) return Packed;
    const std::tm local = LocalTime(seconds);
    const std::uint32_t packed = PackedDateOf(local);
    // A range is kept only once two asked times in a row fall on the same local date.
    if (packed == LastAsked) {
        // Midnight is the seconds minus the local time of day. Example: at 14:00 local, first is
        // that day's 02:00:00 and last is 21:59:59.
        const std::int64_t midnight = seconds - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
        const std::int64_t first = midnight + kClockChangeMargin;
        const std::int64_t last = midnight + kSecondsPerDay - kClockChangeMargin - 1;
        // Both ends must share the asked time's offset; otherwise nothing is kept and the previous
        // range stays.
        if (seconds >= first && seconds <= last && LocalTime(first).tm_gmtoff == local.tm_gmtoff &&
            LocalTime(last).tm_gmtoff == local.tm_gmtoff) {
            First = first;
            Last = last;
            Packed = packed;
        }
    }
    // Updated on every miss, whether or not a range was kept.
    LastAsked = packed;
    return packed;
}

UnicodeString FormatSize(std::int64_t bytes, int decimals) {
    // Zero and negative counts are shown as the plain number with no unit letter.
    if (bytes <= 0) return QString::number(bytes) + " ";
    // h is the index of the highest set bit; bytes is positive here, so the builtin never gets
    // zero.
    const int h = 63 - __builtin_clzll(static_cast<unsigned long long>(bytes));
    double value;
    const char* ending;
    if (h >= 50) {
        value = double(bytes) / 1125899906842624.0, ending = " Pi";
    } else if (h >= 40) {
        value = double(bytes) / 1099511627776.0, ending = " Ti";
    } else if (h >= 30) {
        value = double(bytes) / 1073741824.0, ending = " Gi";
    } else if (h >= 20) {
        value = double(bytes) / 1048576.0, ending = " Mi";
    } else if (h >= 10) {
        // Multiplying by 1/1024 is exact in double, as are the divisions above, which FormatFixed
        // needs. Example: 1536 bytes has h 10 and gives 1.5 Ki; 1023 bytes has h 9 and stays "1023
        // ".
        value = double(bytes) * 0.0009765625, ending = " Ki";
    } else {
        return QString::number(bytes) + " ";
    }
    // When the locale gives an empty decimal point, '.' is used.
    const QString point = QLocale().decimalPoint();
    return FormatFixed(value, decimals, point.isEmpty() ? QChar('.') : point.at(0)) + ending;
}

UnicodeString FormatFixed(long double q, int decimals, QChar separator) {
    const int shown = std::clamp(decimals, 0, 18);
    int integerDigits = 1;
    // Counts integer digits up to four; a value under 10 counts as one.
    while (integerDigits < 4 && q >= std::pow(10.0L, integerDigits))
        ++integerDigits;
    // Fraction digits keep the total within seven significant digits and never exceed the decimals
    // asked for.
    const int fracDigits = std::clamp(kSignificantDigits - integerDigits, 0, shown);
    const long double scale = std::pow(10.0L, fracDigits);
    // Rounded once, half up. Example: q 1234.56789 with 5 decimals has four integer digits, three
    // fraction digits and scale 1000. Rounded is then 1234568, split into "1234" and "568", and
    // filled to "1234.56800".
    const auto rounded = static_cast<std::uint64_t>(std::floor(q * scale + 0.5L));
    const auto unit = static_cast<std::uint64_t>(scale);
    QString text = QString::number(rounded / unit);
    if (shown > 0) {
        const QString fraction =
            fracDigits > 0 ? QString::number(rounded % unit).rightJustified(fracDigits, '0') : QString();
        text += separator + fraction.leftJustified(shown, '0');
    }
    return text;
}

UnicodeString ShortenText(const UnicodeString& text, int maximum, bool keepStart) {
    if (text.size() <= maximum) return text;
    // One character is left for the ellipsis; a maximum of 0 or less gives the ellipsis alone.
    const int keep = std::max(0, maximum - 1);
    return keepStart ? text.left(keep) + kEllipsis : kEllipsis + text.right(keep);
}
