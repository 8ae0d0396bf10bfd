// A volume through FUSE that has hard links but no rename with flags, as NFS
// or sshfs shows itself: every call goes to a backing folder, and a rename
// with RENAME_NOREPLACE or RENAME_EXCHANGE fails with EINVAL (an exchange may
// be let through). Its inodes are the backing folder's (unless its options
// say otherwise), so a volume mounted again on the same backing shows the same
// inodes, often under the device number it had. Right after a
// link call it can save a new version over a name of its top folder, as the
// user's editor would (a new file renamed over the name), or write a file in
// place just before it is renamed. It can also stand for
// a server that answers statfs but stops answering within its folders: the
// openings of folders (opendir), or the looks at entries below the top, wait
// until released, or fail as a mount whose server went (ENOTCONN); or for one
// that stops answering altogether, statfs included; or for one that still
// answers looks but no longer the reads of its files' contents, nor the closes of its files (FLUSH) while
// it holds those reads. Served by
// threads of the test program and mounted in the test's own mount namespace;
// the kernel keeps nothing it learnt of an entry, or keeps its attributes for
// a while as NFS and most FUSE volumes let it. Needs root.
#pragma once

#include <QByteArray>

#include <memory>

class TLinkVolume {
public:
    // at and backing: empty folders that exist. keepAttributesSeconds: how long
    // the kernel keeps an entry's attributes once told.
    TLinkVolume(const QByteArray& at, const QByteArray& backing, double keepAttributesSeconds = 0);
    // Who may use the volume: its mounter alone, or other users too, whose access the kernel checks by
    // the modes shown, as on a volume shared between users.
    enum class TUsers { Mounter, OthersToo };
    TLinkVolume(const QByteArray& at, const QByteArray& backing, TUsers users);
    // How the server numbers its entries: it gives each entry its inode number (the backing's, plus
    // Shift: a server that numbered its files again), or it gives none, and the FUSE library numbers the
    // entries in the order they are first asked of, from 2, anew at each mount; then two names of one file
    // have two numbers, and the listings give none.
    enum class TNumbers { Server, Library };
    struct TOptions {
        TUsers Users = TUsers::Mounter;
        TNumbers Numbers = TNumbers::Server;
        unsigned long long Shift = 0;
        bool ListInodes = false; // as ListInodes() from the start
        bool NoReplace = false;  // as AllowNoReplace() from the start
        // The mount's type is "fuse." and this, as a FUSE server names its mounts ("sshfs"); empty: "fuse".
        const char* Subtype = "";
        // The server keeps no change time: every entry shows 0 for it, as a FUSE server that fills in only
        // some attributes does; two files may then differ in anything else alone.
        bool NoChangeTimes = false;
    };
    TLinkVolume(const QByteArray& at, const QByteArray& backing, const TOptions& options);
    ~TLinkVolume();
    TLinkVolume(const TLinkVolume&) = delete;
    TLinkVolume& operator=(const TLinkVolume&) = delete;

    bool Mounted() const;
    // From now on a rename with RENAME_EXCHANGE is made (a volume that can exchange two names but not
    // rename without replace); any other flag still fails.
    void AllowExchange();
    // From now on a rename with RENAME_NOREPLACE is made too (a volume that renames without replace).
    void AllowNoReplace();
    // How many syncs of a file's contents (fsync) came.
    int Syncs() const;
    // From now on a folder's listing gives each name's inode number and type, as a volume with lasting
    // inodes does; else the kernel makes the number up and the listing gives no type (DT_UNKNOWN).
    void ListInodes();
    // From now on a folder's listing gives no name's type (DT_UNKNOWN), inode numbers or not, as some
    // network volumes do: a reader must look at each entry to know a folder.
    void ListNoTypes();
    // After the next link call, bytes are saved over name in the top folder.
    void SaveAfterNextLink(const QByteArray& name, const QByteArray& bytes);
    // The save was made.
    bool Saved() const;
    // At the next rename of an entry named name (in any folder), bytes are written over its start in place
    // first, as a program that has it open would.
    void WriteAtNextRename(const QByteArray& name, const QByteArray& bytes);
    // That write was made.
    bool Written() const;
    // From now on a rename gives the entry the time of the rename, as FAT through fusefat does, and the
    // times a call sets keep only multiples of keptSeconds (2 as FAT keeps them, 1 as a protocol that
    // carries no fractions of a second): a time written in the backing folder cannot be set again.
    void SetTimeAtRename(int keptSeconds);
    // From now on every opening of a folder waits, until ReleaseHeld or FailHeld.
    void HoldListings();
    // From now on every look at an entry below the top (getattr) waits, until ReleaseHeld or FailHeld; with
    // top, a look at the top too, as a server that stopped answers none.
    void HoldLookups(bool top = false);
    // From now on the whole volume waits, as a stopped server: its disk information (statfs) too.
    void HoldVolume();
    // From now on every read of a file's contents waits, until ReleaseHeld or FailHeld; so does every close
    // of a descriptor of its files (FLUSH), as a real share's close waits for its server. With fromOffset,
    // a read that begins before it still answers: a reader then waits in the middle of a file, past what
    // the kernel read ahead.
    void HoldReads(long long fromOffset = 0);
    // From now on every close of a descriptor of its files (FLUSH) waits, until ReleaseHeld or FailHeld; its
    // reads still answer, as a share whose server answers reads but holds what a close asks.
    void HoldCloses();
    // From now on every close of a descriptor of its files (FLUSH) is answered ms late, as a share over a
    // network answers; 0: at once.
    void AnswerClosesLate(int ms);
    // The next close (FLUSH) waits, until ReleaseHeld or FailHeld; the others are answered.
    void HoldOneClose();
    // From now on every opening of a file fails with error (0: none fails), as a server that refuses
    // the access (EACCES) or has run out of descriptors of its own (EMFILE).
    void FailOpens(int error);
    // From now on every read of a file's contents is answered ms late, as a slow share's; 0: at once.
    void AnswerReadsLate(int ms);
    // What waits goes on, and nothing is held any more.
    void ReleaseHeld();
    // What waits, and every later opening or look, fails with ENOTCONN.
    void FailHeld();
    // How many openings of folders came while they were held.
    int HeldListings() const;
    // How many reads came while they were held.
    int HeldReads() const;
    // How many reads came while they were answered late.
    int LateReads() const;
    // How many closes (FLUSH) came while reads or closes were held (the one held by HoldOneClose too).
    int HeldFlushes() const;
    // How many looks at entries came while they were held.
    int HeldLookups() const;
    // After ms, fails what is held then (once): a test of code that waits on the volume fails rather than
    // hangs.
    void Watchdog(int ms);
    // The watchdog found something held.
    bool FailedByWatchdog() const;

    struct TState;

private:
    TLinkVolume(const QByteArray& at, const QByteArray& backing, double keepAttributesSeconds,
                const TOptions& options);
    std::unique_ptr<TState> State;
};
