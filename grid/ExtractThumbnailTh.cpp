#include "grid/ExtractThumbnailTh.h"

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

TExtractThumbnailTh::TExtractThumbnailTh(std::shared_ptr<TThumbnailBackend> backend, TThumbnailStore& store,
                                         HWND window)
    : Backend(std::move(backend)), Store(store), Window(window),
      BackendAvailable(Backend && Backend->Available()) {
    Queue.reserve(kQueueMax);
    Thread = std::thread([this] {
        if (!RunThreadBody(kOwner, [this] { Execute(); })) Failed();
    });
}

TExtractThumbnailTh::~TExtractThumbnailTh() {
    Stop();
    Logs->Log(kSource, kLineDeleting, "~TExtractThumbnailTh", "Thumbnail extraction thread deleting", llInfo,
              "", -1, false);
}

void TExtractThumbnailTh::Stop() {
    {
        std::lock_guard<std::mutex> guard(QueueLock);
        Stopping = true;
        Queue.clear();
    }
    Cancel.store(true, std::memory_order_relaxed);
    Wake.notify_all();
    if (Thread.joinable()) Thread.join();
}

bool TExtractThumbnailTh::AddThumbnailRequest(TThumbnailRequest request) {
    if (!BackendAvailable) return true;
    {
        std::lock_guard<std::mutex> guard(QueueLock);
        if (Stopping || static_cast<int>(Queue.size()) >= kQueueMax) return true;
        Queue.push_back(std::move(request));
    }
    Wake.notify_one();
    return false;
}

void TExtractThumbnailTh::Execute() {
    Logs->Log(kSource, kLineStarted, "Execute", "Thumbnail extraction thread started", llInfo, "", -1, false);
    for (;;) {
        TThumbnailRequest request;
        {
            std::unique_lock<std::mutex> guard(QueueLock);
            // The predicate is tested under the lock, so a request or stop is never missed.
            Wake.wait(guard, [this] { return Stopping || !Queue.empty(); });
            if (Stopping) return;
            request = std::move(Queue.back()); // newest first: the cells painted last
            Queue.pop_back();
        }
        Working = request.Key;
        ExtractThumbnail(request);
        Working = nullptr;
    }
}

void TExtractThumbnailTh::Failed() {
    std::vector<TThumbnailRequest> unanswered;
    {
        std::lock_guard<std::mutex> guard(QueueLock);
        if (Stopping) return; // the grid is going
        Stopping = true;
        unanswered.swap(Queue);
    }
    const LPARAM failed = PackOutcome(TThumbnailOutcome::Error, -1);
    if (Working) PostMessage(Window, WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(Working), failed);
    for (const TThumbnailRequest& request : unanswered)
        PostMessage(Window, WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(request.Key), failed);
}

void TExtractThumbnailTh::ExtractThumbnail(const TThumbnailRequest& request) {
    QImage image;
    int error = -1;
    const TThumbnailOutcome outcome =
        Backend->Extract(request.Path, request.Size, request.Type, Cancel, image, error);
    if (Cancel.load(std::memory_order_relaxed)) return;
    if (!image.isNull()) Store.Put(request.Key, request.Size, image);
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
