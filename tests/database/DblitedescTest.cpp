// The program's database: its tables, start-up and recovery, and damaged files.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include "core/ExceptionEx.h"
#include "core/Lang.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace dbtest;

namespace {

struct TDescFixture {
    QTemporaryDir dir;
    TTestLog log;
    std::unique_ptr<TDBLiteDesc> desc;
    QString Folder() const { return dir.path() + "/DB"; }
    QString File(const char* table) const { return Folder() + "/" + table + ".dbl"; }
    void Define() {
        desc.reset();
        QDir().mkpath(Folder());
        desc = std::make_unique<TDBLiteDesc>();
        desc->DefineTables(Folder());
    }
    std::uint32_t InsertFile(std::uint64_t key) {
        TDBTFRow r{};
        std::memcpy(r.Key, &key, 8);
        r.Size = key * 10;
        TDBWriteGuard guard(desc->TF->Lock);
        std::uint8_t* row = desc->TF->InsertRow(&r, 0, false);
        return row ? std::uint32_t(desc->TF->GetFieldValue(row, TFColumn::FileId)) : 0;
    }
};

// A child process with the tables in folder open, running body, then waiting to be killed.
pid_t ForkOnTables(const QString& folder, const std::function<void(TDBLiteDesc&)>& body) {
    const pid_t child = fork();
    if (child != 0) return child;
    Logs = nullptr; // the parent's log is not ours to write
    TDBLiteDesc desc;
    desc.DefineTables(folder);
    if (desc.OpenOrCreateDB() != dbrOk) _exit(2);
    body(desc);
    for (;;)
        pause();
}

} // namespace

TEST(ProgramDatabase, TableLayouts) {
    TDescFixture fx;
    fx.Define();
    EXPECT_EQ(fx.desc->TF->MaxRowSize, 288);
    EXPECT_EQ(fx.desc->TF->MinRowSize, 288);
    EXPECT_EQ(fx.desc->TF->DataSize, 272);
    for (TDBLiteTable* t : {fx.desc->TVSH, fx.desc->TASH}) {
        EXPECT_EQ(t->MaxRowSize, 28);
        EXPECT_EQ(t->DataSize, 12);
    }
    // The row image matches the column offsets.
    const std::size_t offsets[] = {offsetof(TDBTFRow, Key),        offsetof(TDBTFRow, Size),
                                   offsetof(TDBTFRow, Hash),       offsetof(TDBTFRow, Width),
                                   offsetof(TDBTFRow, DurationMs), offsetof(TDBTFRow, FileId),
                                   offsetof(TDBTFRow, NameLower)};
    const int columns[] = {TFColumn::Key,        TFColumn::Size,   TFColumn::Hash,     TFColumn::Width,
                           TFColumn::DurationMs, TFColumn::FileId, TFColumn::NameLower};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(fx.desc->TF->FieldOffsets[columns[i]], int(offsets[i]) + 16);
    EXPECT_EQ(fx.desc->TVSH->FieldOffsets[TVSHColumn::FrameHash], 16 + 8);
}

TEST(ProgramDatabase, StartAndRecovery) {
    TDescFixture fx;
    fx.Define();
    EXPECT_EQ(fx.desc->OpenOrCreateDB(), dbrOk); // first start: three files
    for (const char* t : {"TF", "TVSH", "TASH"})
        EXPECT_TRUE(QFileInfo::exists(fx.File(t))) << t;
    EXPECT_EQ(fx.InsertFile(1), 1u);
    EXPECT_EQ(fx.InsertFile(2), 2u);
    fx.desc->EraseCache(); // emptied in place: numbering restarts
    EXPECT_EQ(QFileInfo(fx.File("TF")).size(), 288000);
    EXPECT_EQ(fx.desc->TF->FindRow(TFColumn::Key, Key(1)), nullptr);
    EXPECT_EQ(fx.InsertFile(3), 1u);
    fx.desc.reset();
    EXPECT_EQ(QFileInfo(fx.File("TF")).size(), 88 + 288);

    // A missing TVSH file: logged once, the tables are recreated empty and opened.
    QFile::remove(fx.File("TVSH"));
    fx.Define();
    EXPECT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
    const QStringList entries = fx.log.Entries();
    // The first start logged each file once as missing before creating it.
    EXPECT_EQ(entries.filter("DBLite: Missing DB file").filter("Table = TVSH").size(), 1 + 1);
    EXPECT_EQ(entries.filter("DBLite: Missing DB file").filter("Table = TF\"").size(), 1);
    EXPECT_EQ(entries.filter("DBLite error: Missing object").size(), 1);
    EXPECT_EQ(fx.desc->TF->File->Header->RowCount, 0u);
    EXPECT_EQ(fx.desc->TVSH->State, tsOpen);

    // Another version of TF: reported, nothing recreated.
    fx.InsertFile(4);
    fx.desc.reset();
    QFile f(fx.File("TF"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(36);
    f.write("\x02\x00", 2);
    f.close();
    fx.Define();
    EXPECT_EQ(fx.desc->OpenOrCreateDB(), dbrBadHeader);
    EXPECT_EQ(fx.desc->TVSH->State, tsClosed);
    EXPECT_EQ(QFileInfo(fx.File("TF")).size(), 88 + 288);
    EXPECT_EQ(fx.desc->ClearCache(false), dbrOk);
    EXPECT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
}

// The start-up step: the question for another version, the error box for anything else.
TEST(ProgramDatabase, StartUpStep) {
    struct Case {
        const char* name;
        QByteArray tfBytes; // empty: a sound database
        int answer;
        int boxes;
        bool throws;
        int level;
    };
    QByteArray otherVersion;
    {
        TDescFixture fx;
        fx.Define();
        fx.desc->OpenOrCreateDB();
        fx.desc.reset();
        QFile f(fx.File("TF"));
        f.open(QIODevice::ReadOnly);
        otherVersion = f.readAll();
        otherVersion[36] = 2;
    }
    // A sound header over rows of garbage: the check fails the table.
    QByteArray garbage = otherVersion;
    garbage[36] = 3;
    {
        TDescFixture fx;
        fx.Define();
        fx.desc->OpenOrCreateDB();
        for (std::uint64_t k = 1; k <= 3; ++k)
            fx.InsertFile(k);
        fx.desc.reset();
        QFile f(fx.File("TF"));
        f.open(QIODevice::ReadOnly);
        garbage = f.readAll();
        for (int i = 88; i < garbage.size(); ++i)
            garbage[i] = char(i * 37);
    }
    const std::vector<Case> cases = {
        {"sound", {}, IDOK, 0, false, 0},
        {"other version, yes", otherVersion, IDYES, 1, false, 0},
        {"other version, no", otherVersion, IDNO, 1, true, llWarning},
        {"garbage rows, yes", garbage, IDYES, 1, false, 0},
        {"garbage rows, no", garbage, IDNO, 1, true, llWarning},
        {"not a table file", QByteArray(400, 'z'), IDOK, 1, true, llError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDescFixture fx;
        fx.Define();
        fx.desc->OpenOrCreateDB();
        fx.desc.reset();
        if (!c.tfBytes.isEmpty()) {
            QFile f(fx.File("TF"));
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(c.tfBytes);
        }
        TMessageBoxRecorder boxes;
        boxes.answer = c.answer;
        std::unique_ptr<TDBLiteDesc> db;
        try {
            PrepareAppDB(db, fx.dir.path(), "Corvina");
            EXPECT_FALSE(c.throws);
            ASSERT_NE(AppDB, nullptr);
            EXPECT_EQ(AppDB->TF->State, tsOpen);
        } catch (const ExceptionEx& e) {
            EXPECT_TRUE(c.throws);
            EXPECT_EQ(e.Level, c.level);
            EXPECT_EQ(e.FunctionName, "PrepareDB");
        }
        EXPECT_EQ(int(boxes.boxes.size()), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes.boxes[0].flags,
                      c.level == llError ? MB_ICONERROR | MB_OK : MB_ICONWARNING | MB_YESNO);
        }
        // The statistics are logged only after a first opening that succeeded.
        EXPECT_EQ(HasEntry(fx.log.Entries(), {"DB TF info", "BFLS="}), c.tfBytes.isEmpty());
        // The log names the table and why it was refused.
        if (c.tfBytes == garbage) {
            EXPECT_TRUE(
                HasEntry(fx.log.Entries(), {"DB table cannot be used", "Table = TF", "integrity error"}));
        }
        if (c.boxes && c.level == llError) {
            EXPECT_EQ(boxes.boxes[0].text, GetTextFmt1(10137, "Corvina") + "\r\n\r\n" + fx.File("TF") +
                                               "\r\nThe file is not a table file.");
        }
        // Made and named at once, whether or not it opened.
        EXPECT_EQ(AppDB, db.get());
        db.reset();
        AppDB = nullptr;
    }
}

// A table held by another process, or that cannot be written: the message names the
// file and the system's reason, and so does the log.
TEST(ProgramDatabase, StartUpNamesFileAndReason) {
    enum { held, readOnly, readOnlyFolder };
    for (int what : {held, readOnly, readOnlyFolder}) {
        SCOPED_TRACE(what);
        TDescFixture fx;
        fx.Define();
        if (what != readOnlyFolder) {
            ASSERT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
        }
        fx.desc.reset();
        if (what == held) {
            // Another process's open table: its lock on the file.
            const int fd = open(QFile::encodeName(fx.File("TVSH")).constData(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            TMessageBoxRecorder boxes;
            std::unique_ptr<TDBLiteDesc> db;
            UnicodeString refusal;
            try {
                PrepareAppDB(db, fx.dir.path(), "Corvina");
            } catch (const ExceptionEx& e) {
                refusal = e.Message;
            }
            close(fd);
            db.reset();
            AppDB = nullptr;
            // Nothing is wrong with the tables: no box of a problem with them, only the refusal that says
            // what holds them.
            EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
            const QString detail = fx.File("TVSH") + "\r\nThe file is in use by another process.";
            EXPECT_EQ(refusal, GetTextFmt1(10134, "Corvina") + "\r\n\r\n" + detail);
            EXPECT_TRUE(HasEntry(fx.log.Entries(), {"DB not available", "Table = TVSH", detail}));
            continue;
        }
        // Read-only files, or a folder where none can be made; the superuser writes them
        // anyway, so the check runs as nobody.
        for (const char* t : {"TF", "TVSH", "TASH"})
            QFile::setPermissions(fx.File(t), QFile::ReadOwner | QFile::ReadOther);
        for (const QString& d : {fx.dir.path(), fx.Folder()})
            QFile::setPermissions(d, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther |
                                         (what == readOnly ? QFile::WriteOwner : QFile::Permissions()));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Logs = nullptr;
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            TMessageBoxRecorder boxes;
            std::unique_ptr<TDBLiteDesc> db;
            try {
                PrepareAppDB(db, fx.dir.path(), "Corvina");
                _exit(4);
            } catch (const ExceptionEx&) {
            }
            const QString expected =
                GetTextFmt1(10137, "Corvina") + "\r\n\r\n" + fx.File("TF") +
                (what == readOnly ? "\r\nDBlite error: Cannot open DB file. Permission denied"
                                  : "\r\nError creating table Permission denied");
            _exit(boxes.boxes.size() == 1 && boxes.boxes[0].text == expected ? 0 : 5);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Damage in any byte never crashes: the open answers a result and start-up acts on it.
TEST(ProgramDatabase, RandomCorruption) {
    TDescFixture fx;
    fx.Define();
    ASSERT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
    {
        // Some rows, some holes, a lock: 'C', 'L' and 'D' rows in both files.
        TDBLiteTable* t = fx.desc->TVSH;
        TDBWriteGuard guard(t->Lock);
        for (std::uint32_t i = 1; i <= 300; ++i) {
            const TDBVSHRow r{i % 17, i * 40, i * 2654435761u};
            t->InsertRow(&r, 0, false);
        }
        t->DeleteRowsByKey(TVSHColumn::FileId, 3);
        t->DeleteRowsByKey(TVSHColumn::FileId, 1);
    }
    for (std::uint64_t k = 1; k <= 60; ++k)
        fx.InsertFile(k);
    {
        TDBWriteGuard guard(fx.desc->TF->Lock);
        for (std::uint64_t k = 5; k <= 60; k += 4)
            fx.desc->TF->DeleteRow(fx.desc->TF->FindRow(TFColumn::Key, Key(k)));
    }
    fx.desc->TF->LockRow(fx.desc->TF->File->RowIdOf(fx.desc->TF->FindRow(TFColumn::Key, Key(2))), 0);
    fx.desc.reset();
    QByteArray sound[2];
    const char* names[2] = {"TVSH", "TF"};
    for (int n = 0; n < 2; ++n) {
        QFile file(fx.File(names[n]));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        sound[n] = file.readAll();
    }

    Logs->LogMask = 0; // thousands of opens: keep the log small
    std::mt19937 random(20261212);
    int results[10] = {};
    for (int round = 0; round < 2500; ++round) {
        const int n = round % 2;
        QByteArray b = sound[n];
        switch (random() % 4) {
        case 0: // a few random bytes anywhere
            for (int k = 1 + random() % 4; k > 0; --k)
                b[int(random() % b.size())] = char(random());
            break;
        case 1: // a header byte
            b[int(random() % 88)] = char(random());
            break;
        case 2: // truncated
            b.truncate(int(random() % b.size()));
            break;
        default: // extended with garbage
            for (int k = 1 + random() % 3000; k > 0; --k)
                b.append(char(random()));
            break;
        }
        {
            QFile f(fx.File(names[n]));
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(b);
        }
        fx.Define();
        const int r = fx.desc->DB->OpenDB();
        ASSERT_TRUE(r == dbrOk || (r >= dbrNotDBLT && r <= dbrIntegrity) || r == dbrMissing) << r;
        ++results[r];
        if (r == dbrOk) {
            // The tables work: lookups, inserts, deletions, statistics and the close.
            TDBLiteTable* t = fx.desc->TVSH;
            {
                TDBWriteGuard guard(t->Lock);
                std::uint64_t count = 0;
                t->FindRowNth(TVSHColumn::FileId, 5, 0, &count);
                const TDBVSHRow extra{5, 1, 2};
                t->InsertRow(&extra, 0, false);
                t->DeleteRowsByKey(TVSHColumn::FrameHash, 2);
                t->DeleteRowsByKey(TVSHColumn::FileId, random() % 17);
                QStringList stats;
                t->GetDBStats(stats, false);
            }
            fx.InsertFile(1000 + round);
            TDBWriteGuard guard(fx.desc->TF->Lock);
            fx.desc->TF->DeleteRow(fx.desc->TF->FindRow(TFColumn::Key, Key(random() % 64)));
        } else {
            // Start-up recreates on 1, asks on 5 and 6, refuses anything else.
            EXPECT_EQ(fx.desc->OpenOrCreateDB(), r == dbrMissing ? dbrOk : r);
        }
        fx.desc.reset();
        if (r == dbrOk) {
            // What a working round left behind opens again.
            fx.Define();
            EXPECT_EQ(fx.desc->DB->OpenDB(), dbrOk);
            fx.desc.reset();
        }
    }
    EXPECT_GT(results[dbrOk], 0);
    EXPECT_GT(results[dbrIntegrity], 0);
    EXPECT_GT(results[dbrNotDBLT] + results[dbrBadHeader] + results[dbrBadType], 0);
}

// A process killed while it inserts leaves tables that the next start opens or recreates.
TEST(ProgramDatabase, KilledWhileInserting) {
    TDescFixture fx;
    fx.Define();
    ASSERT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
    fx.desc.reset();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const pid_t child = ForkOnTables(fx.Folder(), [](TDBLiteDesc& desc) {
            for (std::uint32_t i = 0;; ++i) {
                TDBWriteGuard guard(desc.TVSH->Lock);
                const TDBVSHRow r{i % 50, i, i};
                desc.TVSH->InsertRow(&r, 0, false);
                if (i % 7 == 0) desc.TVSH->DeleteRowsByKey(TVSHColumn::FileId, (i / 7) % 50);
            }
        });
        ASSERT_GE(child, 0);
        usleep(40000 + attempt * 30000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        fx.Define();
        EXPECT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
        fx.desc.reset();
    }
}

// A scan killed while it read files leaves their rows locked; the next start sets those files
// aside once. "Erase cache" drops the rows, and with them what was set aside: a new file whose
// row takes such an id is read.
TEST(ProgramDatabase, EraseCacheForgetsTheRowsAKilledRunLeftLocked) {
    TDescFixture fx;
    fx.Define();
    ASSERT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
    fx.desc.reset();
    const auto insert = [](TDBLiteDesc& desc, std::uint64_t key, bool lock) {
        TDBTFRow r{};
        std::memcpy(r.Key, &key, 8);
        TDBWriteGuard guard(desc.TF->Lock);
        return desc.TF->File->RowIdOf(desc.TF->InsertRow(&r, 0, lock));
    };
    constexpr int kLocked = 3;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ForkOnTables(fx.Folder(), [&](TDBLiteDesc& desc) {
        insert(desc, 100, false);
        for (std::uint64_t key = 1; key <= kLocked; ++key) {
            const std::uint64_t id = insert(desc, key, true); // being read when killed
            if (write(fds[1], &id, sizeof id) != sizeof id) _exit(3);
        }
    });
    ASSERT_GE(child, 0);
    close(fds[1]);
    std::vector<std::uint64_t> lockedIds;
    std::uint64_t id = 0;
    while (lockedIds.size() < kLocked && read(fds[0], &id, sizeof id) == sizeof id)
        lockedIds.push_back(id);
    close(fds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(lockedIds.size(), std::size_t(kLocked));

    fx.Define();
    ASSERT_EQ(fx.desc->OpenOrCreateDB(), dbrOk);
    ASSERT_EQ(fx.log.Entries().filter("Row unlocked opening table.").filter("Table: TFRowId").size(),
              kLocked);
    fx.desc->EraseCache();
    // The new rows take the ids of the old ones, from the first row on.
    std::vector<std::uint64_t> newIds{insert(*fx.desc, 200, false)};
    for (std::uint64_t key = 201; key <= 200 + kLocked; ++key)
        newIds.push_back(insert(*fx.desc, key, false));
    for (std::uint64_t lockedId : lockedIds) {
        SCOPED_TRACE(lockedId);
        EXPECT_NE(std::find(newIds.begin(), newIds.end(), lockedId), newIds.end());
        EXPECT_FALSE(fx.desc->TF->TakeRowLeftLocked(lockedId));
    }
}

TEST(ProgramDatabase, FileKeys) {
    const TDBLiteKey256 upper = FileKeyOfPath("/photos/A.jpg", false);
    EXPECT_NE(upper.Bytes, FileKeyOfPath("/photos/a.jpg", false).Bytes); // case-sensitive names
    EXPECT_EQ(FileKeyOfPath("/photos/A.jpg", true).Bytes, FileKeyOfPath("/photos/a.jpg", true).Bytes);
    // MD5 of the UTF-16LE units of "a": 4144e195f46de78a3623da7364d04f11, then zeros and kind 1.
    const TDBLiteKey256 a = FileKeyOfPath("a", false);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(a.Bytes.data()), 32).toHex(),
              "4144e195f46de78a3623da7364d04f11" + QByteArray(16, '0') + "01000000" + QByteArray(8, '0'));
    const TDBLiteKey256 id = FileKeyOfIdentity(0x0102030405060708ull, 0xA1B2C3D4u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(id.Bytes.data()), 32).toHex(),
              "0807060504030201d4c3b2a1" + QByteArray(24, '0') + "02000000" + QByteArray(8, '0'));
}
