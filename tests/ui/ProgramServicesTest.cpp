// The services the program's entry owns: the window's scans are made with them
// and with the settings' CRC rules, and freeing them clears what named them.
#include "MainEnv.h"

#include "core/Lang.h"
#include "database/Dblitedesc.h"
#include "scan/model/Device.h"
#include "sources/DiskView.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ProgramServices.h"

namespace {

using ProgramServices = MainEnv;

} // namespace

TEST_F(ProgramServices, TheWindowsScansAreMadeWithTheEntrysServicesAndTheSettingsRules) {
    writeIni("Version=3.003\n[CRC3]\nCrcCovImageCoverage100=55\nCrcCovVideoListExt=-.mkv|\n");
    TProgramServices services;
    form = std::make_unique<TfMain>(&services);
    fMain = form.get();
    ASSERT_NE(services.DB, nullptr);
    EXPECT_EQ(AppDB, services.DB.get());
    EXPECT_EQ(FileExtType, services.ExtTypes.get());
    EXPECT_EQ(AppLang, services.Lang.get());
    EXPECT_EQ(DeviceList, services.Devices.get());

    QTemporaryDir folder;
    form->StartScanOn({folder.path()});
    const QList<TfPrepareGroopPool*> dialogs = form->findChildren<TfPrepareGroopPool*>();
    ASSERT_EQ(dialogs.size(), 1);
    ASSERT_NE(dialogs[0]->Scan(), nullptr);
    const TScanEnv& env = dialogs[0]->Scan()->Env;
    EXPECT_EQ(env.DB, services.DB.get());
    EXPECT_EQ(env.ExtTypes, services.ExtTypes.get());
    EXPECT_EQ(env.Devices, services.Devices.get());
    EXPECT_EQ(env.Log, Logs);
    EXPECT_EQ(env.CrcRules.Image.Coverage100, 55);
    EXPECT_EQ(env.CrcRules.Video.ListExt, "-.mkv|");
    EXPECT_EQ(env.CrcRules.Audio.Coverage100, 10);

    // The window goes first and leaves the entry's services alone; then the entry frees them.
    form.reset();
    fMain = nullptr;
    EXPECT_EQ(AppDB, services.DB.get());
    services.Free();
    EXPECT_EQ(services.DB, nullptr);
    EXPECT_EQ(AppDB, nullptr);
    EXPECT_EQ(FileExtType, nullptr);
    EXPECT_EQ(AppLang, nullptr);
    EXPECT_EQ(DeviceList, nullptr);
    // The test's log is not the entry's: it stays.
    EXPECT_NE(Logs, nullptr);
}

// A window made without the entry's services makes its own and frees them with itself.
TEST_F(ProgramServices, AWindowWithoutTheEntrysServicesFreesItsOwn) {
    make();
    ASSERT_NE(AppDB, nullptr);
    ASSERT_NE(FileExtType, nullptr);
    form.reset();
    fMain = nullptr;
    EXPECT_EQ(AppDB, nullptr);
    EXPECT_EQ(FileExtType, nullptr);
    EXPECT_EQ(AppLang, nullptr);
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_NE(Logs, nullptr);
}
