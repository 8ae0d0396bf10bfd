#include "platform/Messages.h"

#include "platform/Exception.h"
#include "platform/MessageBox.h"
#include "platform/MessageFallback.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::User + 1);

// A poster's fallback, taken once by whichever comes first: the delivery (which drops it), the
// end of the target, or the end of the event unread.
class TFallback {
public:
    explicit TFallback(std::function<void()> run) : run_(std::move(run)) {}
    std::function<void()> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(run_, {});
    }

private:
    std::mutex mutex_;
    std::function<void()> run_;
};

// Never destroyed: a self-freeing timer thread may still post while the process exits.
std::mutex& registryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_map<HWND, TMessageTarget*>& registry() {
    static auto* r = new std::unordered_map<HWND, TMessageTarget*>;
    return *r;
}
// The fallbacks of the messages queued for each window, under the registry's lock.
std::unordered_map<HWND, std::vector<std::shared_ptr<TFallback>>>& pending() {
    static auto* p = new std::unordered_map<HWND, std::vector<std::shared_ptr<TFallback>>>;
    return *p;
}
std::atomic<HWND> nextHandle{0x10000};
// Set while this thread is inside postEvent, which holds the registry's lock; refusedInPost
// when postEvent freed the event at once instead of queueing it.
thread_local bool posting = false;
thread_local bool refusedInPost = false;

void forgetPending(HWND window, const std::shared_ptr<TFallback>& fallback) {
    auto it = pending().find(window);
    if (it == pending().end()) return;
    std::erase(it->second, fallback);
    if (it->second.empty()) pending().erase(it);
}

// An exception never crosses the event loop: it is shown, and the loop goes on.
void runGuarded(const std::function<void()>& run) {
    try {
        run();
    } catch (const Exception& ex) {
        ShowMessageBox(ex.Message, "Error", MB_ICONERROR);
    } catch (const std::exception& ex) {
        ShowMessageBox(QString::fromLocal8Bit(ex.what()), "Error", MB_ICONERROR);
    } catch (...) {
        ShowMessageBox("Generic exception ...!", "Error", MB_ICONERROR);
    }
}

struct MessageEvent : QEvent {
    MessageEvent(HWND w, const TMessage& m, std::shared_ptr<TFallback> f)
        : QEvent(kMessageEvent), window(w), message(m), fallback(std::move(f)) {}
    // Unread: the application dropped its queue, or postEvent refused the event at once (then
    // PostMessage runs the fallback itself, on its thread, after the registry's lock).
    ~MessageEvent() override {
        if (posting) {
            refusedInPost = true;
            return;
        }
        std::shared_ptr<TFallback> unread;
        {
            std::lock_guard lock(registryMutex());
            unread = std::move(fallback);
            if (unread) forgetPending(window, unread);
        }
        if (unread)
            if (const std::function<void()> run = unread->Take()) runGuarded(run);
    }
    HWND window;
    TMessage message;
    std::shared_ptr<TFallback> fallback; // null when the poster gave none, or once read
};

TMessageTarget* findTarget(HWND window) {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(window);
    return it == registry().end() ? nullptr : it->second;
}

// Lives on the GUI thread and hands each queued message to its target.
class Router;
std::atomic<Router*> router{nullptr};

class Router : public QObject {
public:
    // Under the registry's lock: a post either reaches a live router or sees none.
    ~Router() override {
        std::lock_guard lock(registryMutex());
        router.store(nullptr);
    }

protected:
    void customEvent(QEvent* event) override {
        if (event->type() != kMessageEvent) return;
        auto* e = static_cast<MessageEvent*>(event);
        // Targets are created and destroyed on the GUI thread only, so the one
        // found here stays alive while it dispatches. The event is read under the
        // lock its poster held while making it, which orders the two for tools
        // that cannot see Qt's own locks.
        TMessageTarget* target = nullptr;
        TMessage message;
        std::shared_ptr<TFallback> fallback;
        {
            std::lock_guard lock(registryMutex());
            fallback = std::move(e->fallback);
            if (fallback) forgetPending(e->window, fallback);
            auto it = registry().find(e->window);
            if (it != registry().end()) target = it->second;
            message = e->message;
        }
        if (target) {
            runGuarded([&] { target->Dispatch(message); });
        } else if (fallback) {
            // The target's end has taken it already; whatever is left runs here.
            if (const std::function<void()> run = fallback->Take()) runGuarded(run);
        }
    }
};

} // namespace

TMessageTarget::TMessageTarget() : handle_(nextHandle.fetch_add(1)) {
    std::lock_guard lock(registryMutex());
    registry()[handle_] = this;
}

TMessageTarget::~TMessageTarget() {
    std::vector<std::shared_ptr<TFallback>> queued;
    {
        std::lock_guard lock(registryMutex());
        registry().erase(handle_);
        if (auto it = pending().find(handle_); it != pending().end()) {
            queued = std::move(it->second);
            pending().erase(it);
        }
    }
    // The messages still queued will find no target: their posters' fallbacks run now, while
    // what they hand their payloads to still exists (the loop may never run again).
    for (const std::shared_ptr<TFallback>& fallback : queued)
        if (const std::function<void()> run = fallback->Take()) runGuarded(run);
}

void InitMessages() {
    if (router.load()) return;
    auto* r = new Router;
    // Owned by the application object, so it goes with it.
    r->setParent(QCoreApplication::instance());
    router.store(r);
}

bool IsWindow(HWND window) {
    return findTarget(window) != nullptr;
}

bool PostMessage(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam, std::function<void()> undelivered) {
    std::shared_ptr<TFallback> fallback;
    {
        std::lock_guard lock(registryMutex());
        Router* r = router.load();
        if (r && QCoreApplication::instance() && registry().count(window)) {
            if (undelivered) {
                fallback = std::make_shared<TFallback>(std::move(undelivered));
                pending()[window].push_back(fallback);
            }
            posting = true;
            QCoreApplication::postEvent(r,
                                        new MessageEvent(window, TMessage{msg, wParam, lParam, 0}, fallback));
            posting = false;
            if (!std::exchange(refusedInPost, false)) return true;
            if (fallback) forgetPending(window, fallback);
        }
    }
    // Not queued: the poster's fallback runs now, on its thread.
    if (fallback) undelivered = fallback->Take();
    if (undelivered) undelivered();
    return false;
}

bool PostMessage(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam) {
    return PostMessage(window, msg, wParam, lParam, {});
}
