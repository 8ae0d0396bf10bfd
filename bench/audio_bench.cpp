// Speed of the audio readers on generated 3-minute files; prints "name: value" lines.
//
//   audio_files_fingerprinted_per_s_<format>  files fingerprinted per CPU second, one thread
//   audio_read_vs_full_decode                 CPU time to fingerprint a 3-minute MP3 over the
//                                             time to decode all of it, same run (goal <= 0.25)
#include "BenchSupport.h"
#include "decoding/AVLibraries.h"
#include "decoding/AudioInfoData.h"
#include "decoding/AudioPathReader.h"
#include "tests/support/FfmpegTool.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <functional>

namespace {

const int kSeconds = 180;
const char kSignal[] = "aevalsrc=0.5*sin(440*2*PI*t)*(0.6+0.4*sin(2*PI*0.7*t))|0.4*sin(660*2*PI*t+t*t)";

// Generates the test signal at 44100 Hz for kSeconds (180 s) as an ffmpeg lavfi source, encodes it
// with the given codec arguments into path, and reports whether the tool succeeded.
bool Make(const QString& path, const QStringList& codec) {
    const QString source = QString("%1:s=44100:d=%2").arg(kSignal).arg(kSeconds);
    return RunFfmpeg(LavfiInput(source) + codec + QStringList{path}, 300000);
}

} // namespace

int main() {
    // Ends with status 0, so a missing tool is reported without counting as a failure; the run
    // also stops here when LoadAVLibraries returns nonzero.
    if (!HaveFfmpeg() || LoadAVLibraries()) {
        std::printf("audio_bench: skipped, ffmpeg or its libraries are missing\n");
        return 0;
    }
    AV.av_log_set_level(AV_LOG_QUIET);
    QTemporaryDir dir;
    struct Format {
        const char* name;
        const char* file;
        QStringList codec;
    } formats[] = {
        {"wav", "a.wav", {"-c:a", "pcm_s16le", "-bitexact"}},
        {"mp3", "a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"flac", "a.flac", {"-c:a", "flac", "-sample_fmt", "s16"}},
        {"ogg", "a.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
        {"m4a", "a.m4a", {"-c:a", "aac", "-b:a", "192k"}},
    };
    // One reader object serves every format and every timed run.
    TAudioInfoData front;
    for (const Format& f : formats) {
        const QString path = dir.filePath(f.file);
        // A format that cannot be made prints a failure line under its own name, and the other
        // formats are still measured.
        if (!Make(path, f.codec)) {
            std::printf("audio_files_fingerprinted_per_s_%s: failed to make the file\n", f.name);
            continue;
        }
        const QByteArray bytes = QFile::encodeName(path);
        const double rate = Rate([&] {
            TAudioStreamInfo info;
            front.GetInfoData(&info, bytes, false);
        });
        std::printf("audio_files_fingerprinted_per_s_%s: %.1f\n", f.name, rate);
    }

    const QByteArray mp3 = QFile::encodeName(dir.filePath("a.mp3"));
    TMMF reader;
    // The MP3 made in the loop is read twice with one reader: first with its default stopping,
    // then with StopWhenFull cleared so that the whole file is decoded.
    const double fingerprinted = Rate([&] {
        TAudioStreamInfo info;
        reader.GetInfoData(&info, mp3);
    });
    reader.StopWhenFull = false;
    const double decoded = Rate([&] {
        TAudioStreamInfo info;
        reader.GetInfoData(&info, mp3);
    });
    // Rate gives runs per second, so decoded over fingerprinted equals fingerprint time over
    // full-decode time: 40 fingerprints per second against 10 full decodes per second prints
    // 0.250.
    std::printf("audio_read_vs_full_decode: %.3f\n", decoded / fingerprinted);
    return 0;
}
