// Writes one PNG per scene into the folder given, or with --check tells
// whether each scene's PNG exists and is not of one colour.
//
//     corvina-screenshots <folder>          under xvfb-run, QT_QPA_PLATFORM=xcb
//     corvina-screenshots --check <folder>
#include "Scenes.h"

#include "core/Lang.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>

#include <cstdio>

std::vector<TScene>& Scenes() {
    // A function-local static is made on its first call, so registrations in any file can push
    // into it during static initialisation, whatever order the files are initialised in.
    static std::vector<TScene> scenes;
    return scenes;
}

namespace {

// Lets the window be mapped and painted by the X server.
void Settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    // The loop keeps running events until ms have passed, however few events arrive.
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool OneColour(const QImage& image) {
    // Every pixel is compared with the top-left one; a null image never gets here, because Check
    // tests isNull first.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first) return false;
    return true;
}

int Check(const QString& folder) {
    int failures = 0;
    for (const TScene& scene : Scenes()) {
        const QString path = folder + "/" + scene.Name + ".png";
        const QImage image(path);
        const char* verdict = image.isNull() ? "missing" : (OneColour(image) ? "one colour" : "ok");
        std::printf("%s: %s\n", qPrintable(path), verdict);
        if (image.isNull() || OneColour(image)) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

int Shoot(const QString& folder) {
    QDir().mkpath(folder);
    // One language object, read from the Lang folder beside the executable, serves every scene,
    // and it is cleared before lang leaves scope.
    TLang lang(QCoreApplication::applicationDirPath() + "/Lang", "<Corvina>");
    lang.SetSource(lsLocalResource);
    AppLang = &lang;
    int failures = 0;
    for (const TScene& scene : Scenes()) {
        std::unique_ptr<QWidget> window = scene.Make();
        // A scene that cannot be made counts as a failure, and the run goes on with the next
        // scene.
        if (!window) {
            std::fprintf(stderr, "%s: cannot be made\n", qPrintable(scene.Name));
            ++failures;
            continue;
        }
        window->show();
        Settle(400);
        const QString path = folder + "/" + scene.Name + ".png";
        // grab renders the widget itself, without a window frame, and the .png suffix picks the
        // format.
        if (!window->grab().save(path)) {
            std::fprintf(stderr, "%s: cannot be written\n", qPrintable(path));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(path));
        }
    }
    AppLang = nullptr;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // --check with a folder runs Check, a folder alone runs Shoot, and anything else prints the
    // usage and exits with 2.
    if (args.size() == 3 && args[1] == "--check") return Check(args[2]);
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: corvina-screenshots [--check] <folder>\n");
        return 2;
    }
    return Shoot(args[1]);
}
