// TExtractThumbnailTh: a result grid's thumbnail thread, and the store the
// grid paints from.
//
// The GUI thread queues requests (AddThumbnailRequest); the thread takes the
// newest first, has its backend load or make the thumbnail, puts it in the
// store and posts WM_THUMBNAIL_READY to the grid's handle: wParam the item as
// a key (never dereferenced here), lParam the outcome in the low byte and the
// error code above it. The GUI thread alone writes the items' thumbnail
// fields when the message arrives. A request carries copies of what the
// thread needs (the content path, size, media type).
//
// An exception that ends the thread is logged as the thread base logs one; the
// request under way and those queued are answered as failed (Error), and every
// later request is refused.
//
// The grid owns the thread: its destructor calls Stop, which cancels the
// extraction in progress and drops the queue; a message still queued for the
// grid is dropped by PostMessage's handle lookup once the grid is gone. An
// idle thread is joined; one inside an extraction, which may wait on a mount
// whose server stopped answering, is let go: it shares nothing with the grid
// but its own state and the backend, and once cancelled it neither stores nor
// posts (the store is never touched after Stop returns).
#pragma once

#include "grid/ThumbnailBackend.h"
#include "platform/Messages.h"

#include <QImage>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nsScan {

// Posted by a grid's thumbnail thread to the grid: wParam the item, lParam the outcome (PackOutcome).
constexpr unsigned WM_THUMBNAIL_READY = WM_USER + 33;

// Thumbnails in memory, keyed by item, capped in bytes (least recently used go first).
class TThumbnailStore {
public:
    explicit TThumbnailStore(std::size_t capBytes = kDefaultCapBytes) : Cap(capBytes) {}
    void Put(const void* key, int size, const QImage& image);
    // The image made for that size; lowQuality when only one for a smaller size is held.
    bool Find(const void* key, int size, QImage& image, bool& lowQuality);
    std::size_t Bytes() const;
    // A new cap; the least recently used go at once until the rest fits.
    void SetCapBytes(std::size_t capBytes);

    static constexpr std::size_t kDefaultCapBytes = 256u << 20;

private:
    void Trim(); // under Lock
    struct TEntry {
        QImage Image;
        int Size = 0;
        std::list<const void*>::iterator Use;
    };
    mutable std::mutex Lock;
    std::unordered_map<const void*, TEntry> Entries;
    std::list<const void*> Uses; // most recent first
    std::size_t Total = 0;
    std::size_t Cap;
};

struct TThumbnailRequest {
    const void* Key = nullptr; // the item, as a key only
    QByteArray Path;
    int Size = 0;
    TMediaType Type = mtUnknown;
};

class TExtractThumbnailTh {
public:
    static constexpr int kQueueMax = 31;

    // The thread starts at once; window receives WM_THUMBNAIL_READY.
    TExtractThumbnailTh(std::shared_ptr<TThumbnailBackend> backend, TThumbnailStore& store, HWND window);
    ~TExtractThumbnailTh();
    TExtractThumbnailTh(const TExtractThumbnailTh&) = delete;
    TExtractThumbnailTh& operator=(const TExtractThumbnailTh&) = delete;

    // GUI thread. False when queued, true when refused (full queue, no backend, stopping).
    bool AddThumbnailRequest(TThumbnailRequest request);
    // Cancels the extraction in progress, drops the queue and joins; idempotent.
    void Stop();

    static LPARAM PackOutcome(TThumbnailOutcome outcome, int error);
    static TThumbnailOutcome OutcomeOf(LPARAM lParam);
    static int ErrorOf(LPARAM lParam);

    struct TShared;

private:
    std::shared_ptr<TShared> Shared;
    const bool BackendAvailable;
    std::thread Thread;
};

} // namespace nsScan
