// TTaskbarProgress: the progress of the shown scan on the desktop's task bar.
//
// The window sets a percent from 0 to 100; a backend carries it to the
// desktop. The program's backend sends the launcher-entry "Update" signal over
// the session D-Bus for the desktop entry "corvina.desktop" (progress 0 to 1,
// progress-visible while between 0 and 100 exclusive); where nothing listens
// nothing happens. Tests pass a recording backend. GUI thread only.
#pragma once

#include <memory>

class ITaskbarBackend {
public:
    virtual ~ITaskbarBackend() = default;
    virtual void Show(int percent) = 0;
};

// The launcher-entry signal over the session bus.
std::unique_ptr<ITaskbarBackend> MakeLauncherEntryBackend();

class TTaskbarProgress {
public:
    explicit TTaskbarProgress(std::unique_ptr<ITaskbarBackend> backend) : Backend(std::move(backend)) {}
    void SetProgress(int percent);
    int Progress() const { return Percent; }

private:
    std::unique_ptr<ITaskbarBackend> Backend;
    int Percent = 0;
};
