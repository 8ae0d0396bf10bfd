#include "grid/TextPreviewTh.h"

#include "grid/GridReaders.h"

#include "grid/TextPreview.h"
#include "platform/MessageFallback.h"
#include "platform/Thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nsScan {

namespace {

constexpr char kOwner[] = "TTextPreviewTh";

struct TRequest {
    const void* Key = nullptr;
    QByteArray Path;
};

// What a held list costs: its characters and a little for each string.
std::size_t LinesBytes(const QStringList& lines) {
    std::size_t bytes = sizeof(QStringList);
    for (const QString& line : lines)
        bytes += sizeof(QString) + static_cast<std::size_t>(line.size()) * sizeof(QChar);
    return bytes;
}

} // namespace

struct TTextPreviewTh::TShared {
    explicit TShared(HWND window) : Window(window) {}
    const HWND Window;
    std::mutex Lock;
    std::condition_variable Wake; // a request or stop
    std::vector<TRequest> Queue;  // oldest first
    bool Stopping = false;        // under Lock
    int LetGo = 0;                // under Lock: threads let go by Unstick that have not ended
};

// One thread's state, under TShared::Lock.
struct TTextPreviewTh::TWorker {
    bool Reading = false; // a request is taken and not yet answered
    bool LetGo = false;   // answers the read under way, then ends
    std::chrono::steady_clock::time_point Since;
    QByteArray Path; // the read under way
};

namespace {

void Post(HWND window, const void* key, std::unique_ptr<TTextPreviewResult> result) {
    TTextPreviewResult* payload = result.release();
    PostMessage(window, WM_TEXT_PREVIEW_READY, reinterpret_cast<WPARAM>(key),
                reinterpret_cast<LPARAM>(payload), [payload] { delete payload; });
}

void Execute(TTextPreviewTh::TShared& shared, TTextPreviewTh::TWorker& me) {
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> guard(shared.Lock);
            shared.Wake.wait(guard, [&] { return shared.Stopping || !shared.Queue.empty(); });
            if (shared.Stopping) return;
            request = std::move(shared.Queue.back()); // newest first: the cells painted last
            shared.Queue.pop_back();
            me.Reading = true;
            me.Since = std::chrono::steady_clock::now();
            me.Path = request.Path;
        }
        auto result = std::make_unique<TTextPreviewResult>();
        result->Error = ReadTextPreview(request.Path, result->Lines);
        bool letGo = false;
        {
            const std::lock_guard<std::mutex> guard(shared.Lock);
            me.Reading = false;
            me.Path.clear();
            if (shared.Stopping) return; // let go while it read: the grid is gone
            letGo = me.LetGo;
        }
        Post(shared.Window, request.Key, std::move(result));
        if (letGo) return; // another thread reads the queue now
    }
}

// After an exception ended Execute, on the ending thread: what waits is answered as unreadable.
void Failed(TTextPreviewTh::TShared& shared) {
    std::vector<TRequest> unanswered;
    {
        const std::lock_guard<std::mutex> guard(shared.Lock);
        if (shared.Stopping) return;
        shared.Stopping = true;
        unanswered.swap(shared.Queue);
    }
    for (const TRequest& request : unanswered) {
        auto result = std::make_unique<TTextPreviewResult>();
        result->Error = EIO;
        Post(shared.Window, request.Key, std::move(result));
    }
}

} // namespace

TTextPreviewTh::TTextPreviewTh(HWND window) : Shared(std::make_shared<TShared>(window)) {
    Shared->Queue.reserve(kQueueMax);
    StartWorker();
}

TTextPreviewTh::~TTextPreviewTh() {
    Stop();
}

// The thread holds the shared state and its own itself: it may outlive this object.
void TTextPreviewTh::StartWorker() {
    Current = std::make_shared<TWorker>();
    Thread = std::thread([shared = Shared, me = Current, count = TGridReaderCount()] {
        if (!RunThreadBody(kOwner, [&] { Execute(*shared, *me); })) Failed(*shared);
        const std::lock_guard<std::mutex> guard(shared->Lock);
        if (me->LetGo) --shared->LetGo;
    });
}

QByteArray TTextPreviewTh::Unstick() {
    QByteArray path;
    {
        const std::lock_guard<std::mutex> guard(Shared->Lock);
        if (Shared->Stopping || !Current->Reading || Shared->LetGo >= kMaxLetGo ||
            std::chrono::steady_clock::now() - Current->Since < std::chrono::milliseconds(kReadBoundMs))
            return path;
        Current->LetGo = true;
        ++Shared->LetGo;
        path = Current->Path;
    }
    Thread.detach(); // it answers if its read ever returns, then ends
    StartWorker();
    return path;
}

void TTextPreviewTh::Stop() {
    bool reading = false;
    {
        const std::lock_guard<std::mutex> guard(Shared->Lock);
        Shared->Stopping = true;
        Shared->Queue.clear();
        reading = Current->Reading;
    }
    Shared->Wake.notify_all();
    if (!Thread.joinable()) return;
    if (reading)
        Thread.detach(); // it ends once the read returns, and posts nothing
    else
        Thread.join(); // it waits or is about to: it ends at once
}

bool TTextPreviewTh::AddRequest(const void* key, const QByteArray& path) {
    {
        const std::lock_guard<std::mutex> guard(Shared->Lock);
        if (Shared->Stopping || static_cast<int>(Shared->Queue.size()) >= kQueueMax) return true;
        Shared->Queue.push_back({key, path});
    }
    Shared->Wake.notify_one();
    return false;
}

const TTextPreviewStore::TEntry* TTextPreviewStore::Find(const void* key) {
    const auto it = Entries.find(key);
    if (it == Entries.end()) return nullptr;
    if (it->second.State == TState::Held) Uses.splice(Uses.begin(), Uses, it->second.Use);
    return &it->second;
}

void TTextPreviewStore::Forget(const void* key) {
    const auto it = Entries.find(key);
    if (it == Entries.end()) return;
    if (it->second.State == TState::Held) {
        Total -= it->second.Bytes;
        Uses.erase(it->second.Use);
    }
    Entries.erase(it);
}

void TTextPreviewStore::Asked(const void* key) {
    Forget(key);
    Entries.emplace(key, TEntry{});
}

void TTextPreviewStore::Unreadable(const void* key) {
    Forget(key);
    Entries.emplace(key, TEntry{TState::Unreadable, {}, 0, {}});
}

void TTextPreviewStore::Put(const void* key, QStringList lines) {
    Forget(key);
    Uses.push_front(key);
    const std::size_t bytes = LinesBytes(lines);
    Entries.emplace(key, TEntry{TState::Held, std::move(lines), bytes, Uses.begin()});
    Total += bytes;
    Trim();
}

void TTextPreviewStore::SetCapBytes(std::size_t capBytes) {
    Cap = capBytes;
    Trim();
}

// The newest stays whatever its size: a preview painted now is not read again at once.
void TTextPreviewStore::Trim() {
    while (Total > Cap && Uses.size() > 1)
        Forget(Uses.back());
}

} // namespace nsScan
