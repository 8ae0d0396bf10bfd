// TGridPageHost: a small host of result pages, for scan_view and the tests.
//
// A tab bar over a stacked widget, with the hidden template page "tsScanRef"
// built as every host builds it (BuildScanPageTemplate), fixed theme colours
// and pictures drawn in code. The main window is the program's host; this one has no
// settings: tips are wanted unless a test says otherwise. It must outlive the
// pages it holds (their scans free them). GUI thread only.
#pragma once

#include "grid/ScanPageHost.h"
#include "grid/ScanPageTemplate.h"

#include <QWidget>

#include <vector>

class QStackedWidget;
class QTabBar;

namespace nsScan {

class TScanResultPage;

class TGridPageHost : public QWidget, public TScanPageHost {
    Q_OBJECT
public:
    explicit TGridPageHost(QWidget* parent = nullptr);
    ~TGridPageHost() override;

    QWidget* TemplatePage() override { return TemplateRef; }
    void AddPage(QWidget* page, TScanResult* scan, const QString& caption) override;
    void SetPageCaption(QWidget* page, const QString& caption) override;
    void SetPageState(QWidget* page, TScanStatus status, int percent, bool closeEnabled) override;
    void ShowPage(QWidget* page) override;
    void RemovePage(QWidget* page) override;
    TGridOptions Options() const override { return FOptions; }
    const TGridTheme& Theme() const override { return FTheme; }

    // The language step: the templates' captions and hints, then every page's texts.
    void ApplyLanguageTexts();
    void SetOptions(const TGridOptions& options) { FOptions = options; }
    int PageCount() const { return static_cast<int>(Pages.size()); }
    TScanResultPage* Page(int index) const;
    QString PageCaption(int index) const;

private:
    void BuildTemplate();
    int IndexOf(QWidget* page) const;

    QTabBar* Tabs;
    QStackedWidget* Stack;
    QWidget* TemplateRef;
    TScanPageTemplate Controls;
    std::vector<QWidget*> Pages;
    TGridOptions FOptions;
    TGridTheme FTheme;
};

// The theme's colours and pictures of the small host.
TGridTheme MakeGridTheme();

} // namespace nsScan
