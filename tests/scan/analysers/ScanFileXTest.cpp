// The any-file analyser's runs, on real files and the real database.
#include "scan/analysers/ScanFileX.h"

#include "tests/scan/analysers/AnalyserTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

using namespace analysertest;

namespace {

TScanCriteria Criteria(bool contents, bool size = false) {
    TScanCriteria c{};
    c.ModeIdentical = c.IdenticalFiles = 1;
    c.AllFilesCRC = contents;
    c.ExactContent = contents;
    c.ContentCompared = contents;
    c.FileSize = size;
    c.AnyProperty = size;
    c.SortKey = skFileSize;
    return c;
}

struct TRunFixture : TDBFolder {
    TTestLog log;
    TTestHost host;
    std::unique_ptr<TScanFileX> pool;

    explicit TRunFixture(const TScanCriteria& criteria, int threads = 2)
        : host(Env(), WithThreads(threads), criteria) {
        pool = std::make_unique<TScanFileX>(&host, mtAnyFile);
        pool->AddDevice("0-/disk", 4);
    }
    TScanItem* Add(const QByteArray& name, const QByteArray& content) {
        return pool->AddItem(0, Write(name, content));
    }
    void Run() {
        pool->StartScan();
        ASSERT_TRUE(PumpUntil([&] { return host.CountReports(psEnded) > 0; }, 60000));
    }
    // Each group as its members' names, master first.
    std::vector<std::vector<QString>> Groups() { return GroupNames(*pool, false); }
};

using TNames = std::vector<std::vector<QString>>;

QByteArray Content(char c, int size = 6000) {
    return QByteArray(size, c);
}

} // namespace

TEST(ScanFileX, RunsOfThree) {
    struct TCase {
        const char* name;
        char a, b, c;
        TNames groups;
    };
    const std::vector<TCase> cases = {
        {"A, B, C identical", 'x', 'x', 'x', {{"a", "b", "c"}}},
        {"only B = C", 'x', 'y', 'y', {{"b", "c"}}},
        {"only A = C", 'x', 'y', 'x', {{"a", "c"}}},
        {"none", 'x', 'y', 'z', {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRunFixture f(Criteria(true));
        f.Add("a", Content(c.a));
        f.Add("b", Content(c.b));
        f.Add("c", Content(c.c));
        f.Run();
        EXPECT_EQ(f.Groups(), c.groups);
        EXPECT_EQ(f.host.NewGroups.load(), static_cast<int>(c.groups.size()));
    }
}

// A file whose size no other file shares is never read.
TEST(ScanFileX, SingleItemRunsAreNeverCompared) {
    TRunFixture f(Criteria(true));
    TScanItem* lone = f.Add("lone", Content('q', 7000));
    const TDBLiteKey256 key = lone->File.FileKey();
    f.Add("a", Content('x'));
    f.Add("b", Content('x'));
    f.Run();
    EXPECT_EQ(f.Groups(), (TNames{{"a", "b"}}));
    EXPECT_EQ(f.StoredRow(key).Crc1Set, 0);
    TDBReadGuard guard(f.desc->TF->Lock);
    EXPECT_EQ(f.desc->TF->FindRow(TFColumn::Key, key), nullptr);
}

// The run's first file cannot be read: it is logged and left out, the rest are compared.
TEST(ScanFileX, UnreadableFirstFile) {
    TRunFixture f(Criteria(true), 1);
    TScanItem* a = f.Add("a", Content('x'));
    f.Add("b", Content('x'));
    f.Add("c", Content('x'));
    QFile::remove(QFile::decodeName(GetFilePath(a->File)));
    f.Run();
    EXPECT_EQ(f.Groups(), (TNames{{"b", "c"}}));
    bool logged = false;
    for (const QString& e : f.log.Entries())
        logged = logged || (e.contains("CRC Error") && e.contains("Filename:"));
    EXPECT_TRUE(logged);
}

// Criteria only: equal sizes group without reading, without rows.
TEST(ScanFileX, CriteriaOnlyReadNothing) {
    TRunFixture f(Criteria(false, true));
    // Unstamped, so that the look before the hand-over does not see it gone.
    TFoundFile found = f.Write("a", Content('x'));
    found.Stamped = false;
    TScanItem* a = f.pool->AddItem(0, found);
    f.Add("b", Content('y'));
    f.Add("c", Content('z'));
    f.Add("d", Content('z', 10));
    QFile::remove(QFile::decodeName(GetFilePath(a->File)));
    f.Run();
    EXPECT_EQ(f.Groups(), (TNames{{"a", "b", "c"}}));
    EXPECT_EQ(f.desc->TF->FindRow(TFColumn::Key, a->File.FileKey()), nullptr);
}

// Many runs over several ranges and workers: each set of copies is one group.
TEST(ScanFileX, ManyRunsOnSeveralWorkers) {
    TRunFixture f(Criteria(true), 4);
    for (int size = 1; size <= 300; ++size) {
        f.Add("x" + QByteArray::number(size), Content('x', size * 50));
        f.Add("y" + QByteArray::number(size), Content('x', size * 50));
        f.Add("z" + QByteArray::number(size), Content('z', size * 50));
    }
    f.Run();
    ASSERT_EQ(f.pool->Groups->Count(), 300);
    for (const auto& group : f.Groups()) {
        ASSERT_EQ(group.size(), 2u);
        EXPECT_EQ(group[0].mid(1), group[1].mid(1));
    }
    std::int32_t count = 0;
    std::int64_t volume = 0;
    f.host.GetDuplicates(count, volume);
    EXPECT_EQ(count, 300);
}

// Image members of a bit-for-bit image pool get their header's information.
TEST(ScanFileX, ImageMembersGetTheirDimensions) {
    TRunFixture f(Criteria(true));
    QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\x02\0\0\0\x30\x08\x06\0\0\0", 29);
    png.append(QByteArray(500, 'p'));
    f.pool = std::make_unique<TScanFileX>(&f.host, mtImage);
    f.pool->AddDevice("0-/disk", 2);
    TScanItem* a = f.Add("a.png", png);
    TScanItem* b = f.Add("b.png", png);
    a->PoolType = b->PoolType = mtImage;
    f.Run();
    ASSERT_EQ(f.pool->Groups->Count(), 1);
    const TDBTFRow row = f.StoredRow(*a);
    EXPECT_EQ(row.InfoSet, 1);
    EXPECT_EQ(row.Width, 258);
    EXPECT_EQ(row.Height, 48);
    EXPECT_EQ(row.BitsPerPixel, 32);
}

namespace {

// A PCM WAVE file: 16-bit samples of a slow ramp.
QByteArray Wave(int rate, int channels, int ms) {
    const int frames = rate * ms / 1000;
    const int dataBytes = frames * channels * 2;
    QByteArray b;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        b.append(static_cast<char>(v & 0xFF));
        b.append(static_cast<char>(v >> 8));
    };
    b.append("RIFF");
    u32(static_cast<std::uint32_t>(36 + dataBytes));
    b.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    b.append("data");
    u32(static_cast<std::uint32_t>(dataBytes));
    for (int i = 0; i < frames * channels; ++i)
        u16(static_cast<std::uint16_t>((i * 37) & 0x7FFF));
    return b;
}

} // namespace

// Audio members of a bit-for-bit audio pool get their stream details, once.
TEST(ScanFileX, AudioMembersGetTheirDetails) {
    TRunFixture f(Criteria(true));
    f.pool = std::make_unique<TScanFileX>(&f.host, mtAudio);
    f.pool->AddDevice("0-/disk", 2);
    const QByteArray wave = Wave(8000, 1, 2000);
    TScanItem* a = f.Add("a.wav", wave);
    TScanItem* b = f.Add("b.wav", wave);
    a->PoolType = b->PoolType = mtAudio;
    const TDBLiteKey256 key = b->File.FileKey();
    f.Run();
    ASSERT_EQ(f.pool->Groups->Count(), 1);
    const TDBTFRow row = f.StoredRow(key);
    EXPECT_EQ(row.InfoSet, 1);
    EXPECT_EQ(row.Rate, 8000);
    EXPECT_EQ(row.Channels, 1);
    EXPECT_EQ(row.DurationMs, 2000u);
}

// A member listed through a symbolic link is read through its target, as the walk resolved it:
// the readers open no link.
TEST(ScanFileX, LinkedMembersGetTheirDetailsThroughTheTarget) {
    QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\x02\0\0\0\x30\x08\x06\0\0\0", 29);
    png.append(QByteArray(500, 'p'));
    struct Case {
        TMediaType type;
        const char* extension;
        QByteArray content;
        std::int32_t rate, width;
    };
    const Case cases[] = {
        {mtAudio, ".wav", Wave(8000, 1, 2000), 8000, 0},
        {mtImage, ".png", png, 0, 258},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        TRunFixture f(Criteria(true));
        f.pool = std::make_unique<TScanFileX>(&f.host, c.type);
        f.pool->AddDevice("0-/disk", 2);
        const QByteArray outside = QFile::encodeName(f.dir.path() + "/outside");
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(outside)));
        const QByteArray target = outside + "/song" + c.extension;
        QFile file(QFile::decodeName(target));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        const QByteArray name = QByteArray("link") + c.extension;
        ASSERT_EQ(symlink(target.constData(), (f.Folder() + "/" + name).constData()), 0);
        TFoundFile found = f.Write(QByteArray("copy") + c.extension, c.content);
        TScanItem* copy = f.pool->AddItem(0, found);
        // As the walk lists a link: its contents are the target's.
        found.Name = name;
        found.Attributes |= kFileAttributeReparsePoint;
        found.FinalPath = target;
        struct stat info {};
        ASSERT_EQ(stat(target.constData(), &info), 0);
        found.ContentWriteTime = FileTimeFromTimespec(info.st_mtim);
        found.ContentChangeTime = FileTimeFromTimespec(info.st_ctim);
        TScanItem* link = f.pool->AddItem(0, found);
        copy->PoolType = link->PoolType = c.type;
        const TDBLiteKey256 key = link->File.FileKey();
        f.Run();
        ASSERT_EQ(f.pool->Groups->Count(), 1);
        const TDBTFRow row = f.StoredRow(key);
        EXPECT_EQ(row.InfoSet, 1);
        EXPECT_EQ(row.Rate, c.rate);
        EXPECT_EQ(row.Width, c.width);
        const QStringList failed = f.log.Entries().filter("Fct:\"Retrieve");
        EXPECT_TRUE(failed.isEmpty()) << failed.join('\n').toStdString();
    }
}

// Two copies of a damaged video: the group forms, their rows get no information.
TEST(ScanFileX, DamagedVideosGroupWithoutInformation) {
    TRunFixture f(Criteria(true));
    f.pool = std::make_unique<TScanFileX>(&f.host, mtVideo);
    f.pool->AddDevice("0-/disk", 2);
    const QByteArray junk(20000, 'v');
    TScanItem* a = f.Add("a.mp4", junk);
    TScanItem* b = f.Add("b.mp4", junk);
    a->PoolType = b->PoolType = mtVideo;
    const TDBLiteKey256 key = a->File.FileKey();
    f.Run();
    ASSERT_EQ(f.pool->Groups->Count(), 1);
    EXPECT_EQ(f.StoredRow(key).InfoSet, 0);
    EXPECT_EQ(f.StoredRow(key).Crc2Set, 1);
}

// Contents compared through the index of CRC stages give the groups, and
// their order, of comparing every file of a run with every later one.
TEST(ScanFileX, IndexedRunsGiveThePairwiseGroupsInOrder) {
    const QByteArray x = Content('x'), y = Content('y');
    QByteArray xLater = x; // the same first 4 KiB as x, another end
    xLater[5000] = 'q';
    struct TCase {
        const char* what;
        std::vector<std::pair<QByteArray, QByteArray>> files;
        bool sameName;
        TNames groups;
    };
    const std::vector<TCase> cases = {
        {"interleaved copies",
         {{"a", x}, {"b", y}, {"c", x}, {"d", xLater}, {"e", y}, {"f", x}},
         false,
         {{"a", "c", "f"}, {"b", "e"}}},
        {"the first group starts late",
         {{"a", xLater}, {"b", y}, {"c", x}, {"d", y}, {"e", x}},
         false,
         {{"b", "d"}, {"c", "e"}}},
        {"small files: the head decides",
         {{"a", "12"}, {"b", "34"}, {"c", "12"}, {"d", "34"}},
         false,
         {{"a", "c"}, {"b", "d"}}},
        {"a name criterion splits a class",
         {{"n.1", x}, {"m.2", x}, {"n.3", x}, {"m.4", x}, {"k.5", x}},
         true,
         {{"n.1", "n.3"}, {"m.2", "m.4"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TScanCriteria criteria = Criteria(true);
        criteria.FileName = c.sameName;
        criteria.AnyProperty = c.sameName;
        TRunFixture f(criteria, 1);
        for (const auto& [name, content] : c.files)
            f.Add(name, content);
        f.Run();
        EXPECT_EQ(f.Groups(), c.groups);
    }
}

// A file changed after its contents were read leaves its group before the
// view sees it: logged, its row obsolete; an unchanged group goes whole, and
// a group left with one member is not handed over.
TEST(ScanFileX, AFileChangedBeforeTheHandOverLeavesItsGroup) {
    TRunFixture f(Criteria(true), 1);
    TScanItem* a = f.Add("a", Content('x'));
    TScanItem* b = f.Add("b", Content('x'));
    f.Add("c", Content('x'));
    f.Add("d", Content('y', 7000));
    f.Add("e", Content('y', 7000));
    TScanItem* p = f.Add("p", Content('z', 8000));
    TScanItem* q = f.Add("q", Content('z', 8000));
    // What the checks after the scan need of the changed files.
    const QString bPath = QFile::decodeName(GetFilePath(b->File)),
                  qPath = QFile::decodeName(GetFilePath(q->File));
    const TDBLiteKey256 bKey = b->File.FileKey(), qKey = q->File.FileKey();
    std::atomic<int> calls{0};
    f.pool->BeforeRecheck = [&](const TGroupsUpdate&) {
        if (calls++ > 0) return;
        for (const QString& changed : {bPath, qPath}) {
            QFile file(changed);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.write("!"); // one byte, same size
        }
    };
    f.Run();
    EXPECT_EQ(calls.load(), 1);
    std::set<std::vector<QString>> shown;
    for (const auto& group : f.Groups())
        if (group.size() > 1) shown.insert(group);
    EXPECT_EQ(shown, (std::set<std::vector<QString>>{{"a", "c"}, {"d", "e"}}));
    EXPECT_EQ(f.host.NewGroups.load(), 2);
    std::int32_t count = 0;
    std::int64_t volume = 0;
    f.host.GetDuplicates(count, volume);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(volume, 6000 + 7000);
    const QStringList changedLog = f.log.Entries().filter("File changed during the scan");
    EXPECT_EQ(changedLog.size(), 2);
    EXPECT_EQ(changedLog.filter(bPath).size(), 1);
    EXPECT_EQ(changedLog.filter(qPath).size(), 1);
    EXPECT_EQ(f.StoredRow(bKey).Crc1Set, 0);
    EXPECT_EQ(f.StoredRow(qKey).Crc1Set, 0);
    EXPECT_TRUE(f.HasRow(*a));
    EXPECT_EQ(p->Group->Count(), 1);
}

// The look before the hand-over, step by step as a media pool meets it: a new
// group left with one member is kept from the view until a member joins it; a
// master that changed gives its place and its volume to the next member.
TEST(ScanFileX, ARecheckedGroupWaitsForItsNextMember) {
    TRunFixture f(Criteria(true), 1);
    TScanItem* a = f.Add("a", Content('x', 10));
    TScanItem* b = f.Add("b", Content('x', 10));
    TScanItem* c = f.Add("c", Content('x', 10));
    const auto change = [&](TScanItem* item) {
        QFile file(QFile::decodeName(GetFilePath(item->File)));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("!");
    };
    TGroupItems* group = f.pool->NewGroup(a, b);
    TGroupsUpdate first;
    first.Init(mtAnyFile);
    first.AddNewGroup(group);
    change(b);
    f.pool->RecheckUpdate(first);
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_EQ(group->Items, (std::vector<TScanItem*>{a}));
    EXPECT_EQ(b->Group, nullptr);
    EXPECT_EQ(b->Row.Status, isExcludedThisScan);

    group->AddToGroup(c, true);
    TGroupsUpdate second;
    second.Init(mtAnyFile);
    second.AddJoinedItem(c);
    f.pool->RecheckUpdate(second);
    EXPECT_EQ(second.NewGroups, (std::vector<TGroupItems*>{group}));
    EXPECT_TRUE(second.JoinedItems.empty());

    TScanItem* x = f.Add("x", Content('y', 10));
    TScanItem* y = f.Add("y", Content('y', 20));
    TScanItem* z = f.Add("z", Content('y', 30));
    TGroupItems* sized = f.pool->NewGroup(x, y);
    sized->AddToGroup(z, true);
    TGroupsUpdate third;
    third.Init(mtAnyFile);
    third.AddNewGroup(sized);
    change(x);
    f.pool->RecheckUpdate(third);
    EXPECT_EQ(sized->Items, (std::vector<TScanItem*>{y, z}));
    EXPECT_EQ(sized->DuplVolume, 30);
    EXPECT_EQ(f.log.Entries().filter("File changed during the scan").size(), 2);
}
