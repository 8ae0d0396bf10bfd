// audio_scan_bench: whole scans of similar audio over a generated set.
//
// Makes recordings of 2 to 5 minutes as WAV and, with the ffmpeg tool, as
// MP3, FLAC, Ogg and M4A, then scans the folder twice with the headless harness
// (all workers, the real database): first with an empty database, then with
// the database kept. Prints the seconds of audio analysed per second of the
// first scan, and the first scan's time over the second's.
//
//   audio_scan_bench [RECORDINGS]   default 20 (100 files)
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kDefaultRecordings = 20;
constexpr int kShortestS = 120;
// Durations are kShortestS + (r * 97) % kSpreadS, so 120 to 300 s: r = 1 gives 217 s, and r = 2
// gives 120 + 194 % 181 = 133 s.
constexpr int kSpreadS = 181; // up to 300 s
constexpr int kParallel = 4;  // ffmpeg processes at once

struct TFormat {
    const char* Extension;
    QStringList Codec;
};
// Each recording is kept as WAV and encoded once per entry here, so it yields five files; the
// default 20 recordings make 100.
const TFormat kFormats[] = {
    {"mp3", {"-c:a", "libmp3lame", "-b:a", "160k", "-compression_level", "9"}},
    {"flac", {"-c:a", "flac"}},
    {"ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
    {"m4a", {"-c:a", "aac", "-b:a", "128k", "-aac_coder", "fast"}},
};

// A tune of one recording: notes of two harmonic tones, its own pitches,
// tempo and tremolo, with noise bursts on the beat; 16-bit stereo at 44.1 kHz.
QByteArray Recording(int r, int seconds) {
    constexpr int kRate = 44100;
    constexpr double kPi = 3.14159265358979323846;
    const std::size_t frames = static_cast<std::size_t>(kRate) * static_cast<std::size_t>(seconds);
    // Notes last 0.25 to 0.41 s (r % 9) and the tremolo runs at 0.4 to 1.18 Hz (r % 7); the
    // generator seeded with r + 1 gives each recording its own repeatable notes and noise.
    const double noteSeconds = 0.25 + 0.02 * (r % 9);
    const double tremolo = 0.4 + 0.13 * (r % 7);
    std::mt19937 random(static_cast<unsigned>(r) + 1);
    std::vector<int> notes(32);
    for (int& note : notes)
        note = static_cast<int>(random() % 24);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<std::int16_t> pcm(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        const auto n = static_cast<std::size_t>(t / noteSeconds);
        const double inNote = t - static_cast<double>(n) * noteSeconds;
        // A 32-note melody of semitones above 110 Hz that repeats every 32 notes: note 12 gives
        // 220 Hz, and the highest, 23, about 415 Hz.
        const double frequency = 110.0 * std::pow(2.0, notes[n % notes.size()] / 12.0);
        // Fundamental plus a half-strength octave, decaying with exp(-3 × time into the note),
        // under a 0.7 ± 0.3 tremolo, scaled by 0.4.
        double v = (std::sin(2 * kPi * frequency * t) + 0.5 * std::sin(4 * kPi * frequency * t)) *
                   std::exp(-3 * inNote) * (0.7 + 0.3 * std::sin(2 * kPi * tremolo * t)) * 0.4;
        // Noise burst in the first 30 ms of every fourth note; it draws from the same generator as
        // the notes, so one recording comes out the same on every run.
        if (n % 4 == 0 && inNote < 0.03) v += 0.3 * noise(random);
        // Scaling the clamped value by 32000 keeps each sample inside the 16-bit range.
        const auto left = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32000));
        pcm[2 * f] = left;
        // The right channel is three quarters of the left, with integer division truncating toward
        // zero.
        pcm[2 * f + 1] = static_cast<std::int16_t>(left * 3 / 4);
    }
    QByteArray wave;
    // Appends value in little-endian order, low byte first, as the WAV format stores its fields.
    const auto put = [&wave](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wave.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // Two bytes per sample across both channels: a 120 s recording has 5,292,000 frames and
    // 21,168,000 data bytes.
    const auto dataBytes = static_cast<std::uint32_t>(pcm.size() * 2);
    wave.append("RIFF");
    // The RIFF size counts everything after this field: WAVE (4), the fmt chunk header and body (8
    // + 16) and the data header (8), hence 36 plus the samples.
    put(36 + dataBytes, 4);
    wave.append("WAVEfmt ");
    // PCM fmt chunk: a 16-byte body, format 1, 2 channels, the sample rate, a byte rate of rate ×
    // 4, a block align of 4 and 16 bits per sample.
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    wave.append("data");
    put(dataBytes, 4);
    wave.append(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(dataBytes));
    return wave;
}

// Runs the commands, kParallel at a time; false when one fails.
bool RunAll(std::deque<QStringList> commands) {
    // Commands start in order, at most kParallel at a time, and are waited for oldest first; a
    // failure is remembered but does not stop the rest, so every command still runs.
    std::vector<std::unique_ptr<QProcess>> running;
    bool ok = true;
    while (!commands.empty() || !running.empty()) {
        while (!commands.empty() && static_cast<int>(running.size()) < kParallel) {
            auto p = std::make_unique<QProcess>();
            p->start("ffmpeg",
                     QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + commands.front());
            commands.pop_front();
            running.push_back(std::move(p));
        }
        running.front()->waitForFinished(-1);
        // A crash counts as a failure, as does a nonzero exit code.
        ok = ok && running.front()->exitStatus() == QProcess::NormalExit && running.front()->exitCode() == 0;
        running.erase(running.begin());
    }
    return ok;
}

// The value of "name: value" in the harness's output.
double Value(const QString& out, const QString& name) {
    // The first matching line wins; an absent name yields 0, and main's ratios check for that
    // before dividing.
    for (const QString& line : out.split('\n'))
        if (line.startsWith(name + ": ")) return line.mid(name.size() + 2).toDouble();
    return 0;
}

QString Scan(const QString& folder, const QString& db) {
    QString out, err;
    QTextStream o(&out), e(&err);
    const int code =
        nsScan::RunScanHarness({"--mode", "similar", "--media", "audio", "--db", db, folder}, o, e);
    if (code != 0) std::fprintf(stderr, "audio_scan_bench: %s\n", qPrintable(err));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    // A non-numeric argument reads as 0 and is raised to 1 recording.
    const int recordings = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRecordings;
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
        std::fprintf(stderr, "audio_scan_bench: the ffmpeg tool makes the set\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString folder = dir.path() + "/music";
    QDir().mkpath(folder);
    const auto made = std::chrono::steady_clock::now();
    std::deque<QStringList> encodes;
    double audioSeconds = 0;
    for (int r = 0; r < recordings; ++r) {
        const int seconds = kShortestS + (r * 97) % kSpreadS;
        // The WAV and each encoded copy hold the same audio, so each recording adds its length
        // five times to audioSeconds.
        audioSeconds += seconds * (1 + static_cast<int>(std::size(kFormats)));
        const QString wave = folder + QString("/r%1.wav").arg(r);
        QFile file(wave);
        if (!file.open(QIODevice::WriteOnly) || file.write(Recording(r, seconds)) < 0) {
            std::fprintf(stderr, "audio_scan_bench: cannot write %s\n", qPrintable(wave));
            return 1;
        }
        for (const TFormat& format : kFormats)
            encodes.push_back(QStringList{"-i", wave} + format.Codec +
                              QStringList{folder + QString("/r%1.%2").arg(r).arg(format.Extension)});
    }
    if (!RunAll(encodes)) {
        std::fprintf(stderr, "audio_scan_bench: ffmpeg failed\n");
        return 1;
    }
    const double makeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();

    const QString db = dir.path() + "/db";
    // Both scans share the database folder: the first starts empty and fills it, and the second
    // runs with what the first stored.
    const QString first = Scan(folder, db);
    const QString second = Scan(folder, db);
    const double firstSeconds = Value(first, "analyse_s");
    const double secondSeconds = Value(second, "analyse_s");
    std::printf("audio_scan_files: %d\n", static_cast<int>(Value(first, "files_identified")));
    std::printf("audio_scan_audio_s: %.0f\n", audioSeconds);
    std::printf("audio_scan_make_set_s: %.1f\n", makeSeconds);
    std::printf("audio_scan_s: %.3f\n", firstSeconds);
    std::printf("audio_scan_groups: %d\n", static_cast<int>(Value(first, "groups")));
    std::printf("audio_scan_files_in_groups: %d\n", static_cast<int>(Value(first, "files_in_groups")));
    // Seconds of audio per second of the first scan's analysis: 20,000 s analysed in 100 s prints
    // 200.0, and a missing figure prints 0.0.
    std::printf("audio_scan_realtime_x: %.1f\n", firstSeconds > 0 ? audioSeconds / firstSeconds : 0.0);
    std::printf("audio_rescan_s: %.3f\n", secondSeconds);
    std::printf("audio_rescan_groups: %d\n", static_cast<int>(Value(second, "groups")));
    // The first scan's time over the rescan's, so 8.0 means the rescan took an eighth as long.
    std::printf("audio_rescan_speedup_x: %.1f\n", secondSeconds > 0 ? firstSeconds / secondSeconds : 0.0);
    return 0;
}
