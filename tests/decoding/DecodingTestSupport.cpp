/*
 * Builds the inputs for the decoding tests: interleaved 16-bit PCM signals, WAVE files assembled
 * byte by byte, files on disk, and expected fingerprint records. PcmWave wraps PCM in a TWaveSpec,
 * and WaveBytes turns a spec into file bytes. Each stated size in the spec (fmt, LIST, data, RIFF)
 * can disagree with the bytes actually written, and bytes can be added after the RIFF chunk or cut
 * from the end. WriteFile stores the result, and FingerprintOf runs PCM through a TAudioHash in
 * fixed blocks to get the record a decoder's output should match.
 */
#include "DecodingTestSupport.h"

#include "fingerprint/AudioHash.h"

#include <QFile>

#include <cmath>

std::vector<std::int16_t> MakePcm(int rate, int channels, int silenceMs, int soundMs) {
    // Frame counts are computed in 64 bits so that rate times milliseconds cannot overflow an int;
    // 44100 Hz and 500 ms give 22050 silent frames.
    const std::int64_t silent = std::int64_t{rate} * silenceMs / 1000;
    const std::int64_t frames = silent + std::int64_t{rate} * soundMs / 1000;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames * channels), 0);
    for (std::int64_t i = silent; i < frames; i++) {
        // The time restarts at zero where the sound begins, so the signal is the same whatever
        // silence comes before it.
        const double t = static_cast<double>(i - silent) / rate;
        const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
        const double v =
            envelope * (std::sin(2 * M_PI * 440 * t) + 0.6 * std::sin(2 * M_PI * 1320 * t + t * t) +
                        0.3 * std::sin(2 * M_PI * 97 * t * (1 + 0.05 * t)));
        // Each later channel is 20% quieter, so the channels differ. The envelope is at most 1 and
        // the sum at most 1.9, so channel 0 peaks near 17100, inside the int16 range.
        for (int c = 0; c < channels; c++)
            pcm[static_cast<std::size_t>(i * channels + c)] =
                static_cast<std::int16_t>(9000 * v * (1 - 0.2 * c));
    }
    return pcm;
}

namespace {

// Appends exactly four bytes of the id, with no terminator, so the id must be at least four
// characters long.
void Put(QByteArray& out, const char* id) {
    out.append(id, 4);
}

// Little-endian, lowest byte first: 0x12345678 is written as 78 56 34 12.
void PutU32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU16(QByteArray& out, std::uint16_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

} // namespace

QByteArray WaveBytes(const TWaveSpec& s) {
    QByteArray body;
    Put(body, "WAVE");
    Put(body, "fmt ");
    PutU32(body, s.fmtSize);
    PutU16(body, s.tag);
    PutU16(body, s.channels);
    PutU32(body, s.rate);
    // Bytes per frame: 2 channels of 16 bits give 4, and the byte rate at 44100 Hz is 176400.
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    PutU32(body, s.rate * blockAlign);
    PutU16(body, blockAlign);
    PutU16(body, s.bits);
    // Zero-pads the fmt chunk from the 16 bytes written up to its stated fmtSize.
    body.append(QByteArray(static_cast<int>(s.fmtSize) - 16, '\0'));
    if (s.listSize >= 0) {
        Put(body, "LIST");
        PutU32(body, static_cast<std::uint32_t>(s.listSize));
        // The LIST body is 'x' bytes; listBytes lets the file hold more or fewer bytes than
        // listSize states.
        body.append(QByteArray(s.listBytes >= 0 ? s.listBytes : s.listSize, 'x'));
    }
    if (!s.extraChunk.empty()) {
        // The extra chunk states a size of 4 and carries four zero bytes.
        Put(body, s.extraChunk.c_str());
        PutU32(body, 4);
        PutU32(body, 0);
    }
    Put(body, "data");
    PutU32(body, s.dataSize >= 0 ? static_cast<std::uint32_t>(s.dataSize)
                                 : static_cast<std::uint32_t>(s.data.size()));
    body.append(reinterpret_cast<const char*>(s.data.data()), static_cast<qsizetype>(s.data.size()));
    QByteArray file;
    Put(file, "RIFF");
    // By default the RIFF size counts everything from "WAVE" through the data; the trailing bytes
    // added below are not counted.
    PutU32(file, s.riffSize >= 0 ? static_cast<std::uint32_t>(s.riffSize)
                                 : static_cast<std::uint32_t>(body.size()));
    file.append(body);
    file.append(QByteArray(s.trailingBytes, '\0'));
    // The chop runs after the trailing bytes are appended, so it removes those first and then cuts
    // into the data.
    file.chop(s.cutBytes);
    return file;
}

TWaveSpec PcmWave(int rate, int channels, const std::vector<std::int16_t>& pcm) {
    TWaveSpec s;
    s.rate = static_cast<std::uint32_t>(rate);
    s.channels = static_cast<std::uint16_t>(channels);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
    // Samples are copied in host byte order, two bytes each.
    s.data.assign(bytes, bytes + pcm.size() * 2);
    return s;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A failed open or a short write aborts the whole test run through qFatal.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

TAudioStreamInfo FingerprintOf(const TAudioStreamInfo& details, const std::vector<std::int16_t>& pcm) {
    TAudioStreamInfo info = details;
    TAudioHash engine;
    engine.InitNewAudio(&info);
    // Samples are divided by Channels to get frames, so the details must state a nonzero channel
    // count.
    const std::int64_t frames = static_cast<std::int64_t>(pcm.size()) / info.Channels;
    const std::int64_t block = 4096;
    // The last block may be short: 10000 frames are fed as 4096, 4096 and 1808.
    for (std::int64_t at = 0; at < frames; at += block)
        engine.AddSamples(pcm.data() + at * info.Channels, std::min(block, frames - at));
    engine.ComputeAudioHash(&info);
    return info;
}
