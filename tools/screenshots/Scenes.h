// The scenes of the screenshot program: each one a window in a known state,
// photographed on the real X platform to <name>.png.
//
// A scene file registers its scenes with a static TSceneRegistration; the
// program takes every .cpp of this folder, so a new scene is a new file here
// (and its library in the program's link list).
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

struct TScene {
    QString Name; // the PNG's base name
    // Builds the window, shown by the program once built; null when the scene cannot be made.
    std::function<std::unique_ptr<QWidget>()> Make;
};

// Every registered scene, in registration order per file.
std::vector<TScene>& Scenes();

struct TSceneRegistration {
    TSceneRegistration(const QString& name, std::function<std::unique_ptr<QWidget>()> make) {
        Scenes().push_back({name, std::move(make)});
    }
};
