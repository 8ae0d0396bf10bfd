// TTextPreviewTh: a result grid's text preview thread, and the store the grid
// paints previews from.
//
// A paint never reads a file: the grid looks the item up in its store
// (TTextPreviewStore, GUI thread only) and, when nothing is known of it, queues
// a request here. The thread takes the newest request first, reads the file's
// first lines (ReadTextPreview) and posts WM_TEXT_PREVIEW_READY to the grid:
// wParam the item as a key (never dereferenced here), lParam a
// TTextPreviewResult that the grid takes (freed by the post's fallback when the
// grid is gone). The grid then keeps the lines, or marks the file unreadable
// for good, and repaints the cell when it is in view.
//
// A read on a network mount whose server stopped answering may never return.
// The threads share nothing with the grid but their own state, held by all, so
// that Stop never waits on the disk: an idle thread is joined at once, one
// held by a read is let go and ends on its own once the read returns, posting
// nothing more. A read under way for longer than kReadBoundMs, seen when the
// grid paints a preview still asked for (Unstick), is let go too: it answers
// if its read ever returns, and a new thread reads the rest, at most
// kMaxLetGo threads being let go at a time. An exception that ends a thread is
// logged as the thread base logs one; the requests queued are answered as
// unreadable and every later request is refused.
#pragma once

#include "platform/Messages.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>

namespace nsScan {

// Posted by a grid's text preview thread to the grid: wParam the item, lParam a TTextPreviewResult*.
constexpr unsigned WM_TEXT_PREVIEW_READY = WM_USER + 34;

struct TTextPreviewResult {
    QStringList Lines;
    int Error = 0; // 0, or the errno that kept the file from being read
};

class TTextPreviewTh {
public:
    static constexpr int kQueueMax = 31;
    static constexpr int kReadBoundMs = 1000;
    static constexpr int kMaxLetGo = 3;

    // The thread starts at once; window receives WM_TEXT_PREVIEW_READY.
    explicit TTextPreviewTh(HWND window);
    ~TTextPreviewTh();
    TTextPreviewTh(const TTextPreviewTh&) = delete;
    TTextPreviewTh& operator=(const TTextPreviewTh&) = delete;

    // GUI thread. False when queued, true when refused (full queue, stopping).
    bool AddRequest(const void* key, const QByteArray& path);
    // GUI thread. Lets the thread go when its read has lasted longer than the bound, and starts
    // another; the path of the read let go, or empty.
    QByteArray Unstick();
    // Drops the queue; joins the thread unless a read holds it, which is then let go. Idempotent.
    void Stop();

    struct TShared;
    struct TWorker;

private:
    void StartWorker();

    std::shared_ptr<TShared> Shared;
    std::shared_ptr<TWorker> Current; // the thread that reads the queue
    std::thread Thread;               // Current's
};

// The previews the grid paints, keyed by item, on the GUI thread only. The
// lines held are capped in bytes, the least recently painted going first (and
// read again when painted again); what is known of the other keys (asked,
// unreadable) stays for the grid's life.
class TTextPreviewStore {
public:
    enum class TState : std::uint8_t { Asked, Held, Unreadable };
    struct TEntry {
        TState State = TState::Asked;
        QStringList Lines;
        std::size_t Bytes = 0;
        std::list<const void*>::iterator Use; // held entries only
    };

    explicit TTextPreviewStore(std::size_t capBytes = kDefaultCapBytes) : Cap(capBytes) {}
    // Null when nothing is known of the key; a held entry becomes the most recent.
    const TEntry* Find(const void* key);
    void Asked(const void* key);
    void Put(const void* key, QStringList lines);
    void Unreadable(const void* key);
    // Nothing is known of the key any more (a request that was refused).
    void Forget(const void* key);
    std::size_t Bytes() const { return Total; }
    std::size_t Held() const { return Uses.size(); }
    // A new cap; the least recently painted go at once until the rest fits.
    void SetCapBytes(std::size_t capBytes);

    static constexpr std::size_t kDefaultCapBytes = 16u << 20;

private:
    void Trim();
    std::unordered_map<const void*, TEntry> Entries;
    std::list<const void*> Uses; // held keys, most recent first
    std::size_t Total = 0;
    std::size_t Cap;
};

} // namespace nsScan
