// A process killed at random moments while it inserts, updates and deletes rows in the
// three tables, and while it closes them: every start after it opens the tables as they
// are, and every operation the process had finished is there.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include "core/Logs.h"
#include "database/Dblitedesc.h"

#include <gtest/gtest.h>

#include <QDir>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace dbtest;

namespace {

constexpr std::uint32_t kKeys = 1500;
constexpr std::uint32_t kFrames = 3; // "TVSH" rows per file; "TASH" holds one

// What the child reports: an operation begun, finished, or the close begun.
enum TOp : std::uint8_t { opBegin, opInsert, opUpdate, opDelete, opClose };
struct TRecord {
    std::uint8_t Op;
    std::uint32_t Key;
    std::uint32_t Gen;
};

void Put(int fd, TOp op, std::uint32_t key = 0, std::uint32_t gen = 0) {
    const TRecord r{op, key, gen};
    [[maybe_unused]] ssize_t n = write(fd, &r, sizeof r);
}

// The contents of a file's rows follow from its key and the generation that wrote them.
void FillHash(std::uint8_t* hash, std::uint32_t key, std::uint32_t gen) {
    for (int i = 0; i < 128; ++i)
        hash[i] = static_cast<std::uint8_t>(key * 31 + gen * 7 + i);
}
std::uint32_t FrameHash(std::uint32_t key, std::uint32_t j) {
    return key * 2654435761u + j;
}
TDBTFRow FileRow(std::uint32_t key, std::uint32_t gen) {
    TDBTFRow r{};
    std::memcpy(r.Key, &key, 4);
    r.Size = gen;
    FillHash(r.Hash, key, gen);
    r.HashSet = 1;
    return r;
}

std::uint8_t* FindFile(TDBLiteTable* tf, std::uint32_t key) {
    return tf->FindRow(TFColumn::Key, Key(key));
}

void InsertFile(TDBLiteDesc& d, std::uint32_t key, std::uint32_t gen) {
    TDBWriteGuard guard(d.TF->Lock);
    const TDBTFRow r = FileRow(key, gen);
    std::uint8_t* row = d.TF->InsertRow(&r, 0, false);
    const auto fileId = static_cast<std::uint32_t>(d.TF->GetFieldValue(row, TFColumn::FileId));
    TDBWriteGuard frames(d.TVSH->Lock), audio(d.TASH->Lock);
    for (std::uint32_t j = 0; j < kFrames; ++j) {
        const TDBVSHRow f{fileId, j * 40, FrameHash(key, j)};
        d.TVSH->InsertRow(&f, 0, false);
    }
    const TDBVSHRow a{fileId, 0, key};
    d.TASH->InsertRow(&a, 0, false);
}

void DeleteFile(TDBLiteDesc& d, std::uint32_t key) {
    TDBWriteGuard guard(d.TF->Lock), frames(d.TVSH->Lock), audio(d.TASH->Lock);
    std::uint8_t* row = FindFile(d.TF, key);
    if (!row) return;
    const std::uint64_t fileId = d.TF->GetFieldValue(row, TFColumn::FileId);
    d.TVSH->DeleteRowsByKey(TVSHColumn::FileId, fileId);
    d.TASH->DeleteRowsByKey(TVSHColumn::FileId, fileId);
    d.TF->DeleteRow(FindFile(d.TF, key));
}

// The child: rounds of open, a few hundred operations, close, until it is killed.
[[noreturn]] void RunChild(const QString& folder, int fd, std::uint32_t seed) {
    Logs = nullptr; // the parent's log is not ours to write
    std::mt19937 random(seed);
    std::uint32_t gen = seed * 100000;
    for (;;) {
        TDBLiteDesc d;
        d.DefineTables(folder);
        if (d.OpenOrCreateDB() != dbrOk) _exit(2);
        for (int n = 1 + random() % 300; n > 0; --n) {
            const std::uint32_t key = 1 + random() % kKeys;
            ++gen;
            bool present;
            {
                TDBReadGuard guard(d.TF->Lock);
                present = FindFile(d.TF, key) != nullptr;
            }
            Put(fd, opBegin, key);
            if (!present) {
                InsertFile(d, key, gen);
                Put(fd, opInsert, key, gen);
            } else if (random() % 3 == 0) {
                TDBWriteGuard guard(d.TF->Lock);
                std::uint8_t* row = FindFile(d.TF, key);
                std::uint8_t hash[128];
                FillHash(hash, key, gen);
                d.TF->SetFieldBytes(row, TFColumn::Hash, hash);
                d.TF->SetFieldValue(row, TFColumn::Size, gen);
                Put(fd, opUpdate, key, gen);
            } else {
                DeleteFile(d, key);
                Put(fd, opDelete, key);
            }
        }
        Put(fd, opClose);
    }
}

struct TTally {
    int recreated = 0, lost = 0, extra = 0, killedInClose = 0;
};

// Compares the tables with what the child had finished; the file of an unfinished
// operation is removed so that the next round starts from a known state.
void Verify(TDBLiteDesc& d, std::map<std::uint32_t, std::uint32_t>& files, std::uint32_t pending,
            TTally& tally) {
    if (pending) {
        DeleteFile(d, pending);
        files.erase(pending);
    }
    TDBReadGuard guard(d.TF->Lock), frames(d.TVSH->Lock), audio(d.TASH->Lock);
    for (const auto& [key, gen] : files) {
        std::uint8_t* row = FindFile(d.TF, key);
        if (!row) {
            ++tally.lost;
            continue;
        }
        TDBTFRow back{};
        d.TF->ReadRow(row, &back);
        const TDBTFRow want = FileRow(key, gen);
        if (std::memcmp(back.Key, want.Key, 32) != 0 || back.Size != gen ||
            std::memcmp(back.Hash, want.Hash, 128) != 0 || back.HashSet != 1) {
            ++tally.lost;
            continue;
        }
        std::uint64_t count = 0;
        for (std::uint32_t j = 0; j < kFrames; ++j) {
            TDBVSHRow f{};
            d.TVSH->ReadRow(d.TVSH->FindRowNth(TVSHColumn::FileId, back.FileId, j, &count), &f);
            if (count != kFrames || f.FrameHash != FrameHash(key, j)) ++tally.lost;
        }
        d.TASH->FindRowNth(TVSHColumn::FileId, back.FileId, 0, &count);
        if (count != 1) ++tally.lost;
    }
    const std::uint64_t rows = files.size();
    if (d.TF->File->Header->RowCount != rows || d.TVSH->File->Header->RowCount != rows * kFrames ||
        d.TASH->File->Header->RowCount != rows)
        ++tally.extra;
}

} // namespace

TEST(ProgramDatabase, KilledAtRandomMomentsLosesNothing) {
    // In memory: what is tested is a kill, which loses no write the process made.
    QTemporaryDir dir(QDir("/dev/shm").exists() ? "/dev/shm/corvina-kill-XXXXXX" : QString());
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/DB";
    QDir().mkpath(folder);
    TTestLog log(2);                              // errors and warnings only
    std::map<std::uint32_t, std::uint32_t> files; // key -> generation of its contents
    std::mt19937 random(20261212);
    TTally tally;
    constexpr int kKills = 300;
    for (int round = 1; round <= kKills; ++round) {
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            RunChild(folder, pipeFds[1], static_cast<std::uint32_t>(round));
        }
        close(pipeFds[1]);
        // Killed after a random number of operations, or just as it closes the tables.
        const int target = 1 + random() % 400;
        const bool atClose = random() % 3 == 0;
        std::uint32_t pending = 0;
        int seen = 0;
        bool killed = false;
        TRecord r{};
        while (read(pipeFds[0], &r, sizeof r) == sizeof r) {
            if (r.Op == opBegin) pending = r.Key;
            if (r.Op == opInsert || r.Op == opUpdate) files[r.Key] = r.Gen;
            if (r.Op == opDelete) files.erase(r.Key);
            if (r.Op != opBegin) pending = 0;
            if (!killed && (atClose ? r.Op == opClose : ++seen >= target)) {
                kill(child, SIGKILL);
                killed = true;
                tally.killedInClose += r.Op == opClose;
            }
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

        // The next start: as start-up opens the tables, nothing recreated.
        TDBLiteDesc d;
        d.DefineTables(folder);
        if (d.DB->OpenDB() != dbrOk) {
            ++tally.recreated;
            tally.lost += static_cast<int>(files.size());
            ASSERT_EQ(d.ClearCache(false), dbrOk);
            ASSERT_EQ(d.DB->OpenDB(), dbrOk);
            files.clear();
            continue;
        }
        Verify(d, files, pending, tally);
    }
    EXPECT_EQ(tally.recreated, 0);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.extra, 0);
    EXPECT_GT(tally.killedInClose, 0);
    EXPECT_GT(files.size(), 100u);
    // The log names what was mended, never a failed table.
    EXPECT_TRUE(log.Entries().filter("[Error]").isEmpty())
        << log.Entries().filter("[Error]").join("\n").toStdString();
}
