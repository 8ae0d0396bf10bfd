// A temporary user environment for the main window: data, settings, cache and
// runtime folders of its own, a fresh log, recorded message boxes, a memory
// keyring and a version service that refuses at once.
#pragma once

#include "core/Libspec.h"
#include "core/Logs.h"
#include "ui/AppParams.h"
#include "ui/Main.h"
#include "ui/SecretStore.h"
#include "ui/VersionCheck.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class MainEnv : public ::testing::Test {
public:
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const QString folder = dir.path() + "/" + name;
            QDir().mkpath(folder);
            qputenv(name, QFile::encodeName(folder));
        }
        VersionService() = TVersionService{};
        // Refused at once: no test asks the real service.
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        SetSecretStore(std::make_unique<TMemorySecretStore>());
        log = std::make_unique<TTestLog>(3);
    }
    void TearDown() override {
        form.reset();
        fMain = nullptr;
        log.reset();
        SetSecretStore(nullptr);
    }
    TfMain& make() {
        form.reset();
        fMain = nullptr;
        form = std::make_unique<TfMain>();
        fMain = form.get();
        return *form;
    }
    void writeIni(const QString& text) {
        QDir().mkpath(QFileInfo(GetSettingsFilePath()).absolutePath());
        QFile f(GetSettingsFilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }
    QString readIni() const {
        QFile f(GetSettingsFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The descriptions of the log entries at a level ("Warning", "Error", "Info").
    QStringList entriesAt(const QString& level) const {
        QStringList out;
        for (const QString& e : log->Entries())
            if (e.startsWith("[" + level + "]")) {
                const int i = e.indexOf("Desc: ");
                out << e.mid(i + 6, e.indexOf("\r\n", i) - i - 6);
            }
        return out;
    }
    QStringList descriptions() const {
        QStringList out;
        for (const QString& e : log->Entries()) {
            const int i = e.indexOf("Desc: ");
            out << e.mid(i + 6, e.indexOf("\r\n", i) - i - 6);
        }
        return out;
    }

    QTemporaryDir dir;
    TMessageBoxRecorder boxes;
    std::unique_ptr<TTestLog> log;
    std::unique_ptr<TfMain> form;
};

// The same, with the window's language files in a folder of the test's own, empty at first.
class MainEnvWithLang : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        TfMain::LangFolder = dir.path() + "/Lang";
        QDir().mkpath(TfMain::LangFolder);
    }
    void TearDown() override {
        MainEnv::TearDown();
        TfMain::LangFolder = "Lang";
    }
};
