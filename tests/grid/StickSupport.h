// Sticks for the tests of volumes that give an inode a new number each time the kernel reads it again:
// fusefat, exfat-fuse, the tests' FUSE volume numbered by the FUSE library or by its server, or a folder of
// the temporary folder's own volume; files on them with a time FAT holds; the data folder of one test.
#pragma once

#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/LibGen.h"
#include "core/fileops/FileOps.h"
#include "platform/MessageBox.h"
#include "tests/support/FatVolume.h"
#include "tests/support/LinkVolume.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace gridtest {

inline constexpr time_t kLongAgo = 1262347200; // 2010-01-01, an even second (FAT keeps 2 s)

inline void SetWriteTime(const QByteArray& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0) << path.constData();
}

// A file with its bytes and an old time, its folders made.
inline QByteArray Put(const QByteArray& path, const QByteArray& bytes, time_t when = kLongAgo) {
    EXPECT_TRUE(MakeFolders(PathFolder(path), 0755));
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    SetWriteTime(path, when);
    return path;
}

// What the scan lists of a file.
inline TFileIdentity Listed(const QByteArray& path) {
    return IdentityOf(LStat(path));
}

enum class TVolumeKind { FatFuse, ExfatFuse, FuseLibrary, FuseServer, LocalDisk };

struct TStick {
    TStick(TVolumeKind kind, const QByteArray& at) {
        if (kind == TVolumeKind::LocalDisk) {
            if (MakeFolders(at, 0755)) Path = at;
            return;
        }
        if (kind == TVolumeKind::FatFuse) {
            Fat = std::make_unique<TFatVolume>(at, "umask=022");
            Path = Fat->Path();
            return;
        }
        if (kind == TVolumeKind::ExfatFuse) {
            Exfat = std::make_unique<TExfatVolume>(at, "umask=022");
            Path = Exfat->Path();
            return;
        }
        if (!MakeFolders(at, 0755) || !MakeFolders(at + "-backing", 0755)) return;
        TLinkVolume::TOptions options;
        options.Numbers =
            kind == TVolumeKind::FuseLibrary ? TLinkVolume::TNumbers::Library : TLinkVolume::TNumbers::Server;
        options.NoReplace = true; // a trash of its own
        Link = std::make_unique<TLinkVolume>(at, at + "-backing", options);
        if (Link->Mounted()) Path = at;
    }
    std::unique_ptr<TFatVolume> Fat;
    std::unique_ptr<TExfatVolume> Exfat;
    std::unique_ptr<TLinkVolume> Link;
    QByteArray Path; // empty: not mounted
};

// The data folder (the commands' records, the local files' trash) in folder, for one test's scope.
class TDataFolder {
public:
    explicit TDataFolder(const QByteArray& folder) : old_(qgetenv("XDG_DATA_HOME")) {
        qputenv("XDG_DATA_HOME", folder);
        made_ = MakeFolders(folder, 0700);
    }
    ~TDataFolder() { qputenv("XDG_DATA_HOME", old_); }
    TDataFolder(const TDataFolder&) = delete;
    TDataFolder& operator=(const TDataFolder&) = delete;
    bool Made() const { return made_; }

private:
    QByteArray old_;
    bool made_ = false;
};

// The message boxes of one test's scope: their texts, and which of ids each is (-1: none); No answers the
// text of noTo, Yes every other.
class TBoxes {
public:
    TBoxes(std::vector<int> ids, int noTo) : ids_(std::move(ids)) {
        SetMessageBoxHandler([this, noTo](const UnicodeString& text, const UnicodeString&, unsigned) {
            Texts << text;
            Ids.push_back(TextIdOf(text, ids_));
            return text == GetText(noTo) ? IDNO : IDYES;
        });
    }
    ~TBoxes() { SetMessageBoxHandler(nullptr); }
    TBoxes(const TBoxes&) = delete;
    TBoxes& operator=(const TBoxes&) = delete;
    std::vector<int> Ids;
    QStringList Texts;

private:
    std::vector<int> ids_;
};

// The file at path as the scan lists it, added to the grid scan's pool of any files.
inline nsScan::TScanItem* AddListed(TGridScan& s, const QByteArray& path) {
    nsScan::TFoundFile f;
    f.Folder = PathFolder(path);
    f.Name = PathName(path);
    nsScan::SetListedEntry(f, LStat(path));
    return s.Pool(mtAnyFile).AddItem(0, f);
}

} // namespace gridtest
