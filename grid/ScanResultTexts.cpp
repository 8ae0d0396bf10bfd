// The result page's texts: the captions and hints copied from the templates,
// the tab caption, the panel menu item and the two hints that say what the
// scan searched and where.
#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>

namespace nsScan {

namespace {

const QString kCrLf = QStringLiteral("\r\n");
const QString kCaptionEnd = QStringLiteral("   ");

// The texts of a label or a button; the buttons have no caption of their own.
QString CaptionOf(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (const auto* button = qobject_cast<const QToolButton*>(control)) return button->text();
    return {};
}

void SetCaption(QWidget* control, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(control))
        label->setText(text);
    else if (auto* button = qobject_cast<QToolButton*>(control))
        button->setText(text);
}

} // namespace

void TScanResultPage::CopyCaption(QWidget* control, const char* templateName, bool caption) {
    const QWidget* source = Template(templateName);
    if (caption) SetCaption(control, CaptionOf(source));
    control->setToolTip(source->toolTip());
}

void TScanResultPage::RefreshTexts(bool full) {
    if (full) {
        CopyCaption(lNbFiles2Scan, "lNbFiles2ScanRef", true);
        SetCounter(lNbFiles2Scan, lNbFiles2Scan->text() + " " + QString::number(Scan.NbFiles()));
        const std::pair<QWidget*, const char*> copied[] = {{lNbGroupsDupl, "lNbGroupsDuplRef"},
                                                           {lNbFilesDupl, "lNbFilesDuplRef"},
                                                           {lVolumeDupl, "lVolumeDuplRef"},
                                                           {lDuration, "lDurationRef"},
                                                           {sbPause, "sbPauseRef"},
                                                           {sbStop, "sbStopRef"},
                                                           {sbFilterFTimage, "sbFilterFTimageRef"},
                                                           {sbFilterFTvideo, "sbFilterFTvideoRef"},
                                                           {sbFilterFTaudio, "sbFilterFTaudioRef"},
                                                           {sbShowHideSubGroups, "sbShowHideSubGroupsRef"}};
        for (const auto& [control, name] : copied)
            CopyCaption(control, name, true);
        CopyCaption(imLegError, "imLegErrorRef", false);
        CopyCaption(imLegSymbLink, "imLegSymbLinkRef", false);
        dgScan->SetMenuCaptions();
        Scan.UpdateDuplCounters(nullptr); // the counters come back after the captions reset them
        ShowDuration();                   // and the time: no progress rewrites it once the scan has ended
        SetNotReadText();
        SetStoppedText();
    }
    QString caption = GetTextFmt1(TextId::kResultCaption, QString::number(Scan.Params.ScanId)) + kCaptionEnd;
    Host.SetPageCaption(this, caption);
    miPanelSize->setText(GetText(LeftPanelExpanded ? TextId::kReducePanel : TextId::kEnlargePanel));
    BuildCriteriaHints();
}

void TScanResultPage::BuildCriteriaHints() {
    const TScanCriteria& c = Scan.Criteria;
    QString hint;
    QString properties;
    const auto option = [&](int id) { hint += kCrLf + "      * " + GetText(id); };
    if (c.ModeIdentical) {
        hint = GetText(TextId::kIdenticalMode) + kCrLf + kCrLf;
        if (c.AllFilesCRC) hint += "    + " + GetText(TextId::kContentsIdentical);
    } else {
        hint = GetText(TextId::kSimilarMode) + kCrLf + kCrLf;
        hint += "  " + GetText(TextId::kSensitivity) + " = ";
        if (c.Sensibility >= 0 && c.Sensibility <= kSensibilityIdentical)
            hint += GetText(TextId::kLevelMinimum - 2 * c.Sensibility);
        if (c.Images) {
            hint += kCrLf + "  + " + GetText(TextId::kImageFiles);
            if (c.ImageSameDimension && c.ImageSameProportion)
                hint += kCrLf + "      * " + GetText(TextId::kSameProportions) + " " +
                        GetText(TextId::kSameResolution);
            else if (c.ImageSameProportion)
                option(TextId::kSameProportions);
            if (c.ImageRotSym) option(TextId::kRotations);
            if (c.Negative) option(TextId::kNegatives);
        }
        if (c.Videos) {
            hint += kCrLf + "  + " + GetText(TextId::kVideoFiles);
            if (c.VideoSameDimension) option(TextId::kVideoSameDimensions);
        }
        if (c.Audios) hint += kCrLf + "  + " + GetText(TextId::kAudioFiles);
    }
    const std::pair<std::uint8_t, int> criteria[] = {{c.FileName, TextId::kSameName},
                                                     {c.FileExt, TextId::kSameExtension},
                                                     {c.FileSize, TextId::kSameSize},
                                                     {c.FileDate, TextId::kSameDate}};
    for (const auto& [set, id] : criteria)
        if (set) properties += kCrLf + "    * " + GetText(id);
    if (!properties.isEmpty()) hint += kCrLf + properties;
    imLegCriteria->setToolTip(hint);

    QString folders = GetText(TextId::kFoldersAnalyzed) + "  ";
    for (const QString& folder : Scan.Folders)
        folders += kCrLf + "  + " + folder;
    imLegPaths->setToolTip(folders);
}

} // namespace nsScan
