#include "grid/ExtractThumbnailTh.h"

#include "grid/GridReaders.h"

#include "core/Logs.h"
#include "platform/Thread.h"

#include <QFile>

namespace nsScan {

namespace {

constexpr char kSource[] = "Scan";
constexpr char kOwner[] = "TExtractThumbnailTh";
constexpr int kLineStarted = 497;
constexpr int kLineDeleting = 616;

std::size_t ImageBytes(const QImage& image) {
    return static_cast<std::size_t>(image.sizeInBytes());
}

} // namespace

void TThumbnailStore::Put(const void* key, int size, const QImage& image) {
    std::lock_guard<std::mutex> guard(Lock);
    auto it = Entries.find(key);
    if (it != Entries.end()) {
        Total -= ImageBytes(it->second.Image);
        Uses.erase(it->second.Use);
        Entries.erase(it);
    }
    if (ImageBytes(image) > Cap) return;
    Uses.push_front(key);
    Entries.emplace(key, TEntry{image, size, Uses.begin()});
    Total += ImageBytes(image);
    Trim();
}

void TThumbnailStore::Trim() {
    while (Total > Cap && !Uses.empty()) {
        auto last = Entries.find(Uses.back());
        Total -= ImageBytes(last->second.Image);
        Entries.erase(last);
        Uses.pop_back();
    }
}

void TThumbnailStore::SetCapBytes(std::size_t capBytes) {
    std::lock_guard<std::mutex> guard(Lock);
    Cap = capBytes;
    Trim();
}

bool TThumbnailStore::Find(const void* key, int size, QImage& image, bool& lowQuality) {
    std::lock_guard<std::mutex> guard(Lock);
    lowQuality = false;
    auto it = Entries.find(key);
    if (it == Entries.end()) return false;
    if (it->second.Size < size) {
        lowQuality = true;
        return false;
    }
    Uses.splice(Uses.begin(), Uses, it->second.Use);
    image = it->second.Image;
    return true;
}

std::size_t TThumbnailStore::Bytes() const {
    std::lock_guard<std::mutex> guard(Lock);
    return Total;
}

// What the thread works with; it holds it itself, so that it may outlive its owner.
struct TExtractThumbnailTh::TShared {
    TShared(std::shared_ptr<TThumbnailBackend> backend, TThumbnailStore& store, HWND window)
        : Backend(std::move(backend)), Store(store), Window(window) {}
    std::shared_ptr<TThumbnailBackend> Backend;
    TThumbnailStore& Store; // the owner's: used under Lock while not Stopping
    const HWND Window;
    std::mutex Lock;
    std::condition_variable Wake;         // a request or stop
    std::vector<TThumbnailRequest> Queue; // oldest first
    bool Stopping = false;                // under Lock
    bool Extracting = false;              // under Lock
    std::atomic<bool> Cancel{false};
    const void* Working = nullptr; // the key of the request under way; the thread's own

    void Execute();
    void ExtractThumbnail(const TThumbnailRequest& request);
    // After an exception ended Execute, on the ending thread.
    void Failed();
};

TExtractThumbnailTh::TExtractThumbnailTh(std::shared_ptr<TThumbnailBackend> backend, TThumbnailStore& store,
                                         HWND window)
    : Shared(std::make_shared<TShared>(std::move(backend), store, window)),
      BackendAvailable(Shared->Backend && Shared->Backend->Available()) {
    Shared->Queue.reserve(kQueueMax);
    Thread = std::thread([shared = Shared, count = TGridReaderCount()] {
        if (!RunThreadBody(kOwner, [&] { shared->Execute(); })) shared->Failed();
    });
}

TExtractThumbnailTh::~TExtractThumbnailTh() {
    Stop();
    LogEntry(kSource, kLineDeleting, "~TExtractThumbnailTh", "Thumbnail extraction thread deleting", llInfo,
             "", -1, false);
}

void TExtractThumbnailTh::Stop() {
    bool extracting = false;
    {
        std::lock_guard<std::mutex> guard(Shared->Lock);
        Shared->Stopping = true;
        Shared->Queue.clear();
        Shared->Cancel.store(true, std::memory_order_relaxed);
        extracting = Shared->Extracting;
    }
    Shared->Wake.notify_all();
    if (!Thread.joinable()) return;
    // Cancelled, an extraction ends at its decoder's next look at the flag (JPEG, video) or once its
    // picture is read, or when the disk answers.
    if (extracting)
        Thread.detach();
    else
        Thread.join();
}

bool TExtractThumbnailTh::AddThumbnailRequest(TThumbnailRequest request) {
    if (!BackendAvailable) return true;
    {
        std::lock_guard<std::mutex> guard(Shared->Lock);
        if (Shared->Stopping || static_cast<int>(Shared->Queue.size()) >= kQueueMax) return true;
        Shared->Queue.push_back(std::move(request));
    }
    Shared->Wake.notify_one();
    return false;
}

void TExtractThumbnailTh::TShared::Execute() {
    LogEntry(kSource, kLineStarted, "Execute", "Thumbnail extraction thread started", llInfo, "", -1, false);
    for (;;) {
        TThumbnailRequest request;
        {
            std::unique_lock<std::mutex> guard(Lock);
            // The predicate is tested under the lock, so a request or stop is never missed.
            Wake.wait(guard, [this] { return Stopping || !Queue.empty(); });
            if (Stopping) return;
            request = std::move(Queue.back()); // newest first: the cells painted last
            Queue.pop_back();
            Extracting = true;
        }
        Working = request.Key;
        ExtractThumbnail(request);
        Working = nullptr;
        const std::lock_guard<std::mutex> guard(Lock);
        Extracting = false;
    }
}

void TExtractThumbnailTh::TShared::Failed() {
    std::vector<TThumbnailRequest> unanswered;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (Stopping) return; // the grid is going
        Stopping = true;
        Extracting = false;
        unanswered.swap(Queue);
    }
    const LPARAM failed = PackOutcome(TThumbnailOutcome::Error, -1);
    if (Working) PostMessage(Window, WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(Working), failed);
    for (const TThumbnailRequest& request : unanswered)
        PostMessage(Window, WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(request.Key), failed);
}

void TExtractThumbnailTh::TShared::ExtractThumbnail(const TThumbnailRequest& request) {
    QImage image;
    int error = -1;
    const TThumbnailOutcome outcome =
        Backend->Extract(request.Path, request.Size, request.Type, Cancel, image, error);
    {
        // Under the lock: once Stop has returned, the owner's store is never touched.
        const std::lock_guard<std::mutex> guard(Lock);
        if (Cancel.load(std::memory_order_relaxed)) return;
        if (!image.isNull()) Store.Put(request.Key, request.Size, image);
    }
    PostMessage(Window, WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(request.Key),
                PackOutcome(outcome, error));
}

LPARAM TExtractThumbnailTh::PackOutcome(TThumbnailOutcome outcome, int error) {
    return (static_cast<LPARAM>(error) << 8) | static_cast<LPARAM>(outcome);
}

TThumbnailOutcome TExtractThumbnailTh::OutcomeOf(LPARAM lParam) {
    return static_cast<TThumbnailOutcome>(lParam & 0xFF);
}

int TExtractThumbnailTh::ErrorOf(LPARAM lParam) {
    return static_cast<int>(lParam >> 8);
}

} // namespace nsScan
