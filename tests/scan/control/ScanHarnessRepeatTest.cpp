// The same files and options give the same groups, in the same order, on
// every scan, whatever the number of workers and whichever finishes first:
// one corpus of borderline pictures, videos, recordings and copies, scanned
// five times with eight threads.
#include "scan/control/ScanHarness.h"

#include "tests/TestSupport.h"
#include "tests/scan/analysers/AudioSoundSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <random>

using namespace nsScan;

namespace {

// Each scan runs this many times: the first run's output is the reference that every later run
// must match byte for byte.
constexpr int kRuns = 5;

// The ASSERT_TRUE only returns from this helper, so the caller goes on after a failed open; the
// result of write is not checked.
void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Chains of pictures, each a step away from the one before: neighbours match,
// the ends of a chain do not, so the groups depend on the order of matching.
void MakePictures(const QString& folder) {
    // The fixed seed makes the same corpus on every test run. Shuffling the names means the order
    // of the files in the listing does not follow the order of the steps in a chain.
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    constexpr int kChains = 12, kSteps = 16, kSide = 64, kBlobs = 6;
    int name = 0;
    std::vector<QString> names;
    // 12 chains of 16 steps give 192 names, p000 to p191, each zero-padded to three digits.
    for (int c = 0; c < kChains * kSteps; ++c)
        names.push_back(QString("p%1.png").arg(c, 3, 10, QChar('0')));
    std::shuffle(names.begin(), names.end(), rng);
    for (int c = 0; c < kChains; ++c) {
        std::vector<std::array<double, 5>> blobs(kBlobs);
        for (auto& b : blobs)
            b = {u(rng) * kSide, u(rng) * kSide, 8 + u(rng) * 16, u(rng) * 255, u(rng) * 255};
        for (int s = 0; s < kSteps; ++s) {
            QImage image(kSide, kSide, QImage::Format_RGB888);
            image.fill(Qt::black);
            QPainter painter(&image);
            painter.setPen(Qt::NoPen);
            for (const auto& b : blobs) {
                painter.setBrush(QColor(int(b[3]), int(b[4]), 255 - int(b[3])));
                painter.drawEllipse(QPointF(b[0], b[1]), b[2], b[2]);
            }
            painter.end();
            ASSERT_TRUE(image.save(folder + "/" + names[static_cast<std::size_t>(name++)], "PNG"));
            // After each picture, one blob moves 3 pixels to the right, cycling through the blobs
            // as s % 6. Over 16 steps, blobs 0 to 3 move three times and blobs 4 and 5 move twice.
            // The counter `name` carries on across chains.
            blobs[static_cast<std::size_t>(s) % kBlobs][0] += 3; // the next step
        }
    }
}

void MakeRecordings(const QString& folder) {
    using namespace audiosound;
    constexpr int kRateHz = 22050;
    std::mt19937 rng(5);
    // Six songs alternate between the two tunes, each with its notes shuffled from seed 5. The
    // variants b, c and d each differ from a in the arguments given to Play.
    for (int song = 0; song < 6; ++song) {
        std::vector<int> notes = song % 2 ? kOtherTune : kTune;
        std::shuffle(notes.begin(), notes.end(), rng);
        const QString base = folder + "/s" + QString::number(song);
        WriteFile(base + "a.wav", Wave(Play(notes, 20, 0, 1.0, kRateHz), kRateHz));
        WriteFile(base + "b.wav", Wave(Play(notes, 20, 0, 0.5, kRateHz), kRateHz));
        WriteFile(base + "c.wav", Wave(Play(notes, 20, 700, 1.0, kRateHz), kRateHz));
        WriteFile(base + "d.wav", Wave(Play(notes, 21, 1500, 0.8, kRateHz), kRateHz));
    }
}

bool MakeVideos(const QString& folder) {
    // Each ffmpeg call waits up to 60 s and counts as a success only when the tool exits with code
    // 0.
    const auto ffmpeg = [](const QStringList& args) {
        QProcess p;
        p.start("ffmpeg", QStringList{"-nostdin", "-loglevel", "error", "-y"} + args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    };
    const QStringList x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M"};
    const QStringList sources = {"testsrc2=size=160x120:rate=25", "mandelbrot=size=160x120:rate=25",
                                 "life=size=160x120:rate=25:mold=10"};
    // For each of the three lavfi sources, this writes a 12-second clip vN.mp4 and a copy of it
    // scaled to 128x96, vNs.mp4. It gives up at the first failure.
    for (int i = 0; i < sources.size(); ++i) {
        const QString clip = folder + "/v" + QString::number(i) + ".mp4";
        if (!ffmpeg(QStringList{"-f", "lavfi", "-i", sources[i], "-t", "12"} + x264 + QStringList{clip}) ||
            !ffmpeg(QStringList{"-i", clip, "-vf", "scale=128:96"} + x264 +
                    QStringList{folder + "/v" + QString::number(i) + "s.mp4"}))
            return false;
    }
    return true;
}

// Copies, decoys of the same size, and files equal in their first 4 KiB only.
void MakeCopies(const QString& folder) {
    // The 150 files are 5000 to 5600 bytes long, since (i % 7) * 100 repeats every 7 files. This
    // makes many files of the same size with unrelated contents.
    std::mt19937 rng(11);
    const auto random = [&](int size) {
        QByteArray b(size, 0);
        for (char& c : b)
            c = static_cast<char>(rng() & 0xFF);
        return b;
    };
    for (int i = 0; i < 150; ++i) {
        const QByteArray data = random(5000 + (i % 7) * 100);
        const QString sub = folder + "/d" + QString::number(i % 9);
        WriteFile(sub + "/c" + QString::number(i), data);
        // Two thirds of the files, those with i % 3 != 0, also get an exact copy under e0 to e4.
        if (i % 3 != 0) WriteFile(folder + "/e" + QString::number(i % 5) + "/k" + QString::number(i), data);
        QByteArray later = data;
        // Byte 4500 lies past the first 4096 bytes, so every fourth file gets a twin that matches
        // it only in its head.
        later[4500] = static_cast<char>(later[4500] ^ 1);
        if (i % 4 == 0) WriteFile(sub + "/h" + QString::number(i), later);
    }
}

// The temporary folder, and the JSON in it, is removed on return. The raw bytes are returned so
// that the comparison also covers the order of the groups. EXPECT is used because ASSERT cannot be
// used in a function that returns a value.
QByteArray ScanJson(const QStringList& options, const QString& root, QString& out) {
    QTemporaryDir temp;
    QString err;
    out.clear();
    QTextStream o(&out), e(&err);
    const QString json = temp.path() + "/g.json";
    EXPECT_EQ(RunScanHarness(options + QStringList{"--threads", "8", "--json", json, root}, o, e), 0)
        << err.toStdString();
    QFile f(json);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

} // namespace

TEST(ScanHarnessRepeat, EightThreadsGiveTheSameGroupsEveryTime) {
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "no ffmpeg tool";
    TTestLog log;
    QTemporaryDir dir;
    const QString media = dir.path() + "/media", copies = dir.path() + "/copies";
    QDir().mkpath(media);
    MakePictures(media);
    MakeRecordings(media);
    ASSERT_TRUE(MakeVideos(media));
    MakeCopies(copies);
    const std::vector<std::pair<QStringList, QString>> scans = {
        {{"--mode", "similar", "--media", "images,videos,audio"}, media},
        {{"--crc"}, copies},
    };
    for (const auto& [options, root] : scans) {
        SCOPED_TRACE(options.join(' ').toStdString());
        QString out;
        const QByteArray first = ScanJson(options, root, out);
        // More than two '[' characters in the first output are required, so a scan that found
        // nothing fails here before any repeat is compared.
        ASSERT_GT(first.count('['), 2) << out.toStdString();
        for (const char* kind : {".png", ".mp4", ".wav"})
            if (root == media) {
                EXPECT_GT(first.count(kind), 1) << kind;
            }
        // Runs 1 to 4 are compared with run 0.
        for (int run = 1; run < kRuns; ++run)
            EXPECT_EQ(ScanJson(options, root, out), first) << "run " << run;
    }
}
