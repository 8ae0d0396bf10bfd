#include "platform/Messages.h"

#include "platform/Exception.h"
#include "platform/MessageBox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::User + 1);

struct MessageEvent : QEvent {
    MessageEvent(HWND w, const TMessage& m) : QEvent(kMessageEvent), window(w), message(m) {}
    HWND window;
    TMessage message;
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
std::atomic<HWND> nextHandle{0x10000};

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
        {
            std::lock_guard lock(registryMutex());
            auto it = registry().find(e->window);
            if (it == registry().end()) return;
            target = it->second;
            message = e->message;
        }
        // An exception never crosses the event loop: it is shown, and the loop goes on.
        try {
            target->Dispatch(message);
        } catch (const Exception& ex) {
            ShowMessageBox(ex.Message, "Error", MB_ICONERROR);
        } catch (const std::exception& ex) {
            ShowMessageBox(QString::fromLocal8Bit(ex.what()), "Error", MB_ICONERROR);
        } catch (...) {
            ShowMessageBox("Generic exception ...!", "Error", MB_ICONERROR);
        }
    }
};

} // namespace

TMessageTarget::TMessageTarget() : handle_(nextHandle.fetch_add(1)) {
    std::lock_guard lock(registryMutex());
    registry()[handle_] = this;
}

TMessageTarget::~TMessageTarget() {
    std::lock_guard lock(registryMutex());
    registry().erase(handle_);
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

bool PostMessage(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(registryMutex());
    Router* r = router.load();
    if (!r || !QCoreApplication::instance() || !registry().count(window)) return false;
    QCoreApplication::postEvent(r, new MessageEvent(window, TMessage{msg, wParam, lParam, 0}));
    return true;
}
