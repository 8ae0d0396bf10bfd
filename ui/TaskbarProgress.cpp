/*
 * Carries a progress percent to the desktop. TTaskbarProgress clamps and stores it, then hands it
 * to its backend, whose launcher-entry backend sends it as a session D-Bus signal.
 */
#include "ui/TaskbarProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

namespace {

class TLauncherEntryBackend : public ITaskbarBackend {
public:
    void Show(int percent) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        QDBusMessage signal = QDBusMessage::createSignal("/com/canonical/unity/launcherentry/corvina",
                                                         "com.canonical.Unity.LauncherEntry", "Update");
        QVariantMap properties;
        properties.insert("progress", percent / 100.0);
        // The bar shows only strictly between 0 and 100, so a finished scan at 100 sends progress
        // 1.0 with the bar hidden.
        properties.insert("progress-visible", percent > 0 && percent < 100);
        signal << QString("application://corvina.desktop") << properties;
        bus.send(signal);
    }
};

} // namespace

std::unique_ptr<ITaskbarBackend> MakeLauncherEntryBackend() {
    return std::make_unique<TLauncherEntryBackend>();
}

void TTaskbarProgress::SetProgress(int percent) {
    // For example, 150 becomes 100; with no backend the value is only kept.
    Percent = std::clamp(percent, 0, 100);
    if (Backend) Backend->Show(Percent);
}
