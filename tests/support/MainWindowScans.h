// Real scans through the main window, for the window's tests and scenes: the
// files of a small scan of each kind, and the road a user takes: the folder
// ticked in the folder tree with the mouse, the kind chosen on the
// configuration page, Start, and the wait for the scan's end. The folders lie
// in the user's Pictures folder (a node of the tree's Libraries). Header only:
// whoever includes it links the ui library and testsupport (the ffmpeg tool).
#pragma once

#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "scan/control/ScanResult.h"
#include "sources/DiskView.h"
#include "tests/scan/analysers/AudioSoundSupport.h"
#include "tests/support/FfmpegTool.h"
#include "ui/Main.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <cmath>
#include <set>

enum class TScanKind { Identical, Images, Videos, Audio };

// Each group of a scan as the names of its files, relative to the scanned folder.
using TGroupNames = std::set<std::set<QString>>;

namespace mainscan {

inline bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Soft shapes over a gradient, unlike their mirror image.
inline QImage Picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            const double blob = std::exp(-((u - 0.3) * (u - 0.3) + (v - 0.4) * (v - 0.4)) * 18);
            image.setPixel(
                x, y, qRgb(int(190 * u + 60 * blob), int(170 * (1 - v) + 80 * blob), int(40 + 150 * u * v)));
        }
    return image;
}

inline void Click(QWidget* target, QPoint at) {
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }
}

inline void ClickTree(TfMain& window, TTreeExNode* node, TTreeExPart part) {
    Click(window.sbDirs->viewport(), DiskView->Tree->PartRect(node, part).center());
}

} // namespace mainscan

// Writes the files of a scan of kind into folder and returns the groups the
// scan should show; none when a file could not be made (the ffmpeg tool missing).
inline TGroupNames MakeScanFixture(TScanKind kind, const QString& folder) {
    using namespace mainscan;
    QDir().mkpath(folder);
    const QString at = folder + "/";
    switch (kind) {
    case TScanKind::Identical: {
        // Three pairs in two folders, and a file of its own.
        TGroupNames groups;
        for (int i = 1; i <= 3; ++i) {
            const QString name = "f" + QString::number(i) + ".txt";
            const QByteArray bytes = QByteArray("the contents of file ") + QByteArray::number(i) + "\n";
            if (!WriteBytes(at + "a/" + name, bytes.repeated(40 * i)) ||
                !WriteBytes(at + "b/" + name, bytes.repeated(40 * i)))
                return {};
            groups.insert({"a/" + name, "b/" + name});
        }
        return WriteBytes(at + "a/single.txt", "nothing like it") ? groups : TGroupNames{};
    }
    case TScanKind::Images: {
        const QImage picture = Picture(320, 240);
        const bool made = picture.save(at + "photo.png", "PNG") && picture.save(at + "copy.bmp", "BMP") &&
                          picture.mirrored(true, false).save(at + "mirrored.png", "PNG");
        return made ? TGroupNames{{"copy.bmp", "photo.png"}} : TGroupNames{};
    }
    case TScanKind::Videos: {
        // The same clip at two sizes, and another one.
        const bool made = MakeSimilarClips(folder) &&
                          RunFfmpeg(LavfiInput("mandelbrot=size=160x120:rate=25") + QStringList{"-t", "15"} +
                                    X264() + QStringList{"-b:v", "1M", at + "other.mp4"});
        return made ? TGroupNames{{"clip.mp4", "small.mp4"}} : TGroupNames{};
    }
    case TScanKind::Audio: {
        // A tune as a WAVE file and as an MP3 copy, and another tune.
        using namespace audiosound;
        const bool made = WriteBytes(at + "tune.wav", Wave(Play(kTune, 20))) &&
                          WriteBytes(at + "other.wav", Wave(Play(kOtherTune, 20))) &&
                          RunFfmpeg(QStringList{"-i", at + "tune.wav", "-c:a", "libmp3lame", "-b:a", "128k",
                                                at + "tune.mp3"});
        return made ? TGroupNames{{"tune.mp3", "tune.wav"}} : TGroupNames{};
    }
    }
    return {};
}

// Chooses the scan's kind on the configuration page as a user does: the mode
// by its label, the contents compared, the media buttons; the level stays.
inline void ChooseScanKind(TfMain& window, TScanKind kind) {
    using mainscan::Click;
    const bool identical = kind == TScanKind::Identical;
    QLabel* mode = identical ? window.lCheckAllFilesType : window.lCheckMediaContent;
    Click(mode, mode->rect().center());
    if (identical) {
        window.cbAllFilesCRC->setChecked(true);
        return;
    }
    window.sbImages->setChecked(kind == TScanKind::Images);
    window.sbVideos->setChecked(kind == TScanKind::Videos);
    window.sbAudios->setChecked(kind == TScanKind::Audio);
}

// Ticks (or unticks) the folder of that name inside the user's Pictures folder
// with the mouse, unfolding the rows above it; false when the tree does not show it.
inline bool TickPicturesFolder(TfMain& window, const QString& name) {
    using mainscan::ClickTree;
    TTreeExNode* pictures = DiskView ? DiskView->PicturesNode : nullptr;
    if (!pictures) return false;
    std::vector<TTreeExNode*> above;
    for (TTreeExNode* n = pictures; n && n != DiskView->RootNode; n = n->GetParent())
        above.insert(above.begin(), n);
    for (TTreeExNode* n : above)
        if (!n->Expanded()) ClickTree(window, n, tpArrow);
    // A listing that answers after the tree's own short wait (a loaded machine) fills the node then.
    TTreeExNode* folder = pictures->FindChild(name);
    QElapsedTimer waited;
    waited.start();
    while (!folder && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        folder = pictures->FindChild(name);
    }
    if (!folder) return false;
    ClickTree(window, folder, tpCheckBox);
    return true;
}

// Presses Start and pumps events until the scan it makes has ended; the scan,
// or null when none ended within timeoutMs.
inline nsScan::TScanResult* StartAndWait(TfMain& window, int timeoutMs) {
    const std::size_t before = window.Session->ScanResults.size();
    window.bStart->click();
    QElapsedTimer clock;
    clock.start();
    const auto ended = [&] {
        return window.Session->ScanResults.size() > before &&
               window.Session->ScanResults.back()->GetStatus() == nsScan::ssEnded;
    };
    while (!ended() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        QThread::msleep(5);
    }
    return ended() ? window.Session->ScanResults.back() : nullptr;
}

inline nsScan::TScanResultPage* PageOf(const nsScan::TScanResult* scan) {
    return scan ? dynamic_cast<nsScan::TScanResultPage*>(scan->GetView()) : nullptr;
}

// The groups the page's grid shows, hidden ones left out, by names relative to folder.
inline TGroupNames ShownGroupNames(nsScan::TScanResultPage* page, const QString& folder) {
    TGroupNames shown;
    if (!page) return shown;
    for (nsScan::TGroupItems* group : page->dgScan->ShownGroups) {
        if (group->Hidden) continue;
        std::set<QString> names;
        for (nsScan::TScanItem* item : group->Items)
            names.insert(QDir(folder).relativeFilePath(QFile::decodeName(nsScan::GetFilePath(item->File))));
        shown.insert(names);
    }
    return shown;
}
