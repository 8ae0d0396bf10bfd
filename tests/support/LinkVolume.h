// A volume through FUSE that has hard links but no rename with flags, as NFS
// or sshfs shows itself: every call goes to a backing folder, and a rename
// with RENAME_NOREPLACE or RENAME_EXCHANGE fails with EINVAL. Right after a
// link call it can save a new version over a name of its top folder, as the
// user's editor would (a new file renamed over the name). Served by a thread of
// the test program and mounted in the test's own mount namespace; the kernel
// keeps nothing it learnt of an entry. Needs root.
#pragma once

#include <QByteArray>

#include <memory>

class TLinkVolume {
public:
    // at and backing: empty folders that exist.
    TLinkVolume(const QByteArray& at, const QByteArray& backing);
    ~TLinkVolume();
    TLinkVolume(const TLinkVolume&) = delete;
    TLinkVolume& operator=(const TLinkVolume&) = delete;

    bool Mounted() const;
    // After the next link call, bytes are saved over name in the top folder.
    void SaveAfterNextLink(const QByteArray& name, const QByteArray& bytes);
    // The save was made.
    bool Saved() const;

    struct TState;

private:
    std::unique_ptr<TState> State;
};
