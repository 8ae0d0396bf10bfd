#include "FakeShell.h"
#include "MainEnv.h"

#include "core/Lang.h"

#include "ui/LabeledEdit.h"
#include "ui/NewVersionDialog.h"
#include "ui/ProxyDialog.h"
#include "ui/Shell.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

class Dialogs : public MainEnv {
protected:
    void SetUp() override {
        MainEnv::SetUp();
        AppParams = TAppParams{};
        AppParams.ProxyPort = DefaultParams::kProxyPort;
        auto s = std::make_unique<TRecordingShell>();
        shell = s.get();
        SetShell(std::move(s));
        auto p = std::make_unique<TAnswerPicker>();
        picker = p.get();
        SetFolderPicker(std::move(p));
        lang = std::make_unique<TLang>(dir.path() + "/Lang", "<Corvina>");
        lang->SetSource(lsDllThenLocal);
        AppLang = lang.get();
    }
    void TearDown() override {
        if (AppLang == lang.get()) AppLang = nullptr;
        lang.reset();
        SetShell(nullptr);
        SetFolderPicker(nullptr);
        MainEnv::TearDown();
    }
    TRecordingShell* shell = nullptr;
    TAnswerPicker* picker = nullptr;
    std::unique_ptr<TLang> lang;
};

TEST_F(Dialogs, ProxyOpensWithTheDefaultsAndTheTickEnablesTheEdits) {
    TfProxy d;
    EXPECT_FALSE(d.cbUseProxy->isChecked());
    EXPECT_EQ(d.lePort->text(), "8080");
    EXPECT_EQ(d.lePassword->Edit->echoMode(), QLineEdit::Password);
    for (TLabeledEdit* e : {d.leHost, d.lePort, d.leUsername, d.lePassword})
        EXPECT_FALSE(e->isEnabled());
    d.cbUseProxy->setChecked(true);
    for (TLabeledEdit* e : {d.leHost, d.lePort, d.leUsername, d.lePassword})
        EXPECT_TRUE(e->isEnabled());
    d.cbUseProxy->setChecked(false);
    EXPECT_FALSE(d.leHost->isEnabled());
}

TEST_F(Dialogs, ProxyOkUntickedStoresTheTexts) {
    TfProxy d;
    d.leHost->setText("proxy.lan");
    d.leUsername->setText("me");
    d.lePassword->setText("pw");
    d.bOk->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(AppParams.ProxyON, 0);
    EXPECT_EQ(AppParams.ProxyHost, "proxy.lan");
    EXPECT_EQ(AppParams.ProxyUsername, "me");
    EXPECT_EQ(AppParams.ProxyPassword, "pw");
}

TEST_F(Dialogs, ProxyPortTable) {
    const struct {
        const char* port;
        bool closes;
    } cases[] = {{"", false},     {"0", false},     {"8080", true},
                 {"65535", true}, {"65536", false}, {"abc", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        AppParams = TAppParams{};
        AppParams.ProxyPort = 1234;
        boxes.boxes.clear();
        TfProxy d;
        d.setVisible(true);
        d.cbUseProxy->setChecked(true);
        d.leHost->setText("h");
        d.lePort->setText(c.port);
        d.bOk->click();
        EXPECT_EQ(d.isVisible(), !c.closes);
        EXPECT_EQ(AppParams.ProxyPort, c.closes ? QString(c.port).toInt() : 1234);
        // A refused port stores none of the fields.
        EXPECT_EQ(AppParams.ProxyON, c.closes ? 1 : 0);
        EXPECT_EQ(AppParams.ProxyHost, c.closes ? "h" : "");
        ASSERT_EQ(boxes.boxes.size(), c.closes ? 0u : 1u);
        if (!c.closes) {
            EXPECT_TRUE(boxes.boxes[0].text.contains(QString("\"%1\"").arg(c.port)));
        }
    }
}

TEST_F(Dialogs, ProxyPasswordReachesNeitherTheSettingsFileNorTheLog) {
    AppLang = nullptr;
    lang.reset();
    TfMain& m = make();
    {
        TfProxy d(&m);
        d.cbUseProxy->setChecked(true);
        d.leHost->setText("proxy.lan");
        d.lePassword->setText("Sesame-4711");
        d.bOk->click();
    }
    m.RegistrySave();
    EXPECT_FALSE(readIni().contains("Sesame-4711"));
    EXPECT_FALSE(log->Entries().join("\n").contains("Sesame-4711"));
    EXPECT_EQ(AppSecretStore().Load("ProxyPassword"), "Sesame-4711");
}

TEST_F(Dialogs, NewVersionTextAndLinks) {
    {
        TfNewVersion d(nullptr, "9.1");
        EXPECT_EQ(d.lNewVersion->text(), "You are currently testing an old version of\r\nCorvina.");
        EXPECT_TRUE(d.llURL->text().contains("<a href=\"" + ProductSiteAddress() + "\">our web site</a>"));
        EXPECT_EQ(d.windowTitle(), "New version of Corvina");
        d.setVisible(true);
        d.llURLLinkClick(ProductSiteAddress());
        EXPECT_EQ(shell->Urls, QStringList{ProductSiteAddress()});
        EXPECT_TRUE(d.isVisible());
        for (const char* bad :
             {"file:///usr/bin/xterm", "file://localhost/usr/bin/xterm", "smb://server/share/run.desktop",
              "/usr/bin/xterm", "javascript:alert(1)", "https://"}) {
            d.llURLLinkClick(bad);
            EXPECT_EQ(shell->Urls.size(), 1) << bad;
        }
        EXPECT_EQ(boxes.boxes.size(), 6u);
    }
    // A language whose message shows the version.
    QDir().mkpath(dir.path() + "/Lang");
    QFile f(dir.path() + "/Lang/LangXXx32.dll");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"Test\"\n8 \"65001\"\n10 \"9\"\n11656 \"Version %1% of "
            "%0%\"\n");
    f.close();
    lang = std::make_unique<TLang>(dir.path() + "/Lang", "<Corvina>");
    lang->SetSource(lsDllThenLocal);
    AppLang = lang.get();
    ASSERT_TRUE(lang->LoadDll(0));
    TfNewVersion d(nullptr, "9.1");
    EXPECT_EQ(d.lNewVersion->text(), "Version 9.1 of Corvina");
}

} // namespace
