// The settings of the main window: the load at start-up, the save at close and
// the two resets. The settings file stands for the settings key: the main
// key's values first, then one group per subkey.
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "sysinfo/SystemReport.h"
#include "ui/AppParams.h"
#include "ui/IniFile.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"
#include "ui/ProgramServices.h"
#include "ui/SecretStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>

#include <limits>

namespace {

// Name under which the proxy password is kept in the secret store. The same string is the
// settings-file key that every save removes, so the password does not remain in the file.
const char* const kProxySecretName = "ProxyPassword";

// How a value is kept in memory.
enum TValueKind {
    vkInt,         // an AppParams number
    vkText,        // an AppParams text
    vkCheck,       // a check box: 1 ticked, 0 not
    vkIndex,       // a list's selected index
    // Example: list index 3 with the reverse box ticked is stored as -3, and on load -3 selects
    // item 3 and ticks the box.
    vkSignedIndex, // a master-file list and its reverse box: the index, negated when reversed
    vkDecimalEdit, // an edit holding a number
    vkEditText,    // an edit's text
    vkTheme,       // AppParams.Theme on load; the theme list's text on save
    vkSecret,      // the proxy password: the keyring, never the file
};

// The helpers below fill this by position, so its field order must match them. Which pointer is
// set follows Kind: Int for vkInt; Text for vkText, vkTheme and vkSecret; Check for vkCheck and
// for the reverse box of vkSignedIndex; Combo for vkIndex, vkSignedIndex and vkTheme; Edit for
// vkDecimalEdit and vkEditText. The others stay null.
struct TSettingValue {
    // An empty group means a value of the main key rather than of a subkey group.
    const char* Group;
    const char* Name;
    TValueKind Kind;
    // Used by the number kinds. On load, a number kind takes this when its stored text is missing,
    // is not a 32-bit integer, or falls outside its list. On save, a decimal edit whose text is
    // not a number writes it.
    std::int32_t Default = 0;
    std::int32_t* Int = nullptr;
    UnicodeString* Text = nullptr;
    QCheckBox* Check = nullptr;
    QComboBox* Combo = nullptr;
    TLabeledEdit* Edit = nullptr;
};

TSettingValue intValue(const char* group, const char* name, std::int32_t* field, std::int32_t def) {
    // Example: intValue("Tips", "TipMoveCell", &p.TipMoveCell, kTips[4]) fills Group, Name, Kind,
    // Default and Int, leaving every widget pointer null.
    return {group, name, vkInt, def, field};
}
TSettingValue textValue(const char* group, const char* name, UnicodeString* field) {
    return {group, name, vkText, 0, nullptr, field};
}
TSettingValue checkValue(const char* group, const char* name, QCheckBox* box, bool def) {
    // A box's default is held as the number the file keeps for it, 1 or 0.
    return {group, name, vkCheck, def ? 1 : 0, nullptr, nullptr, box};
}
// Every master-file list lives in the main key. Their default 0 selects the first item with the
// reverse box unticked.
TSettingValue signedIndexValue(const char* name, QComboBox* list, QCheckBox* reverse) {
    return {"", name, vkSignedIndex, 0, nullptr, nullptr, reverse, list};
}
// Pushes the coverage and threshold numbers itself and returns the extension list for the caller
// to push. The argument is built before the caller's push_back runs, so the three land in the CRC3
// group as coverage, threshold, extension list.
TSettingValue crcValues(std::vector<TSettingValue>& values, const char* coverage, const char* threshold,
                        const char* listExt, TCrcCoverage& rule, const TCrcCoverage& def) {
    values.push_back(intValue("CRC3", coverage, &rule.Coverage100, def.Coverage100));
    values.push_back(intValue("CRC3", threshold, &rule.Threshold, def.Threshold));
    return textValue("CRC3", listExt, &rule.ListExt);
}

// Every value of the settings file, in the order of the load and the save.
std::vector<TSettingValue> settingValues(TfMain& f) {
    // Built anew on each call, the list points into AppParams and into this window's widgets. The
    // load and the save walk the same list, so names, groups and kinds match between them.
    TAppParams& p = AppParams;
    // The scan defaults and a default-constructed set of CRC rules give the numbers that a bad
    // stored value falls back to.
    constexpr TScanParams scan = DefaultScanParams();
    const TCrcCoverageRules crc;
    std::vector<TSettingValue> v;
    // Read before anything else: the load compares it with kSettingsVersion before taking any
    // other value.
    v.push_back(textValue("", "Version", &p.Version));
    v.push_back(intValue("", "StartsNb", &p.StartsNb, 0));
    v.push_back(textValue("", "LangDll", &p.LangDll));
    // The theme entry carries two pointers: AppParams.Theme for the load and the theme list for
    // the save.
    v.push_back({"", "Theme", vkTheme, 0, nullptr, &p.Theme, nullptr, f.cbThemes});
    v.push_back(intValue("", "LangSource_F", &p.LangSource_F, DefaultParams::kLangSource));
    v.push_back(intValue("", "DbgCode_F", &p.DbgCode_F, 0));
    v.push_back({"", "DateFormat", vkIndex, 0, nullptr, nullptr, nullptr, f.cbDateFormat});
    v.push_back({"", "Trash", vkEditText, 0, nullptr, nullptr, nullptr, nullptr, f.lTrash});
    v.push_back(intValue("", "NbThreads_F", &p.NbThreads_F, 0));
    v.push_back(intValue("", "NetServerEnumBufferSize", &p.NetServerEnumBufferSize, -1));
    v.push_back(intValue("", "SkipHiddenDir_F", &p.SkipHiddenDir_F, 0));
    v.push_back(intValue("", "DisableMMF_F", &p.DisableMMF_F, 0));
    v.push_back(
        checkValue("", "IdentifySubGroupsImage", f.cbIdentifySubGroupsImage, scan.IdentifySubGroupsImage));
    v.push_back(
        checkValue("", "IdentifySubGroupsVideo", f.cbIdentifySubGroupsVideo, scan.IdentifySubGroupsVideo));
    v.push_back(
        checkValue("", "IdentifySubGroupsAudio", f.cbIdentifySubGroupsAudio, scan.IdentifySubGroupsAudio));
    v.push_back(checkValue("", "IdentifySubGroupsAutoRegroup", f.cbIdentifySubGroupsAutoRegroup,
                           scan.IdentifySubGroupsAutoRegroup));
    v.push_back(checkValue("", "ShowHint", f.cbShowHint, true));
    v.push_back(checkValue("", "RibbonVisible", f.cbRibbonVisible, true));
    v.push_back(checkValue("", "ItinerantFileSystem", f.cbItinerantFileSystem, scan.ItinerantFileSystem));
    v.push_back(checkValue("", "IgnoreReadOnly", f.cbIgnoreReadOnly, true));
    v.push_back(checkValue("", "ShowBeginningPath", f.cbShowBeginningPath, true));
    v.push_back(checkValue("", "ShowCodecName", f.cbShowCodecName, true));
    v.push_back(checkValue("", "CheckNewVersion", f.cbCheckNewVersion, true));
    v.push_back(intValue("", "LastCheckUpdate", &p.LastCheckUpdate, 0));
    v.push_back(textValue("", "LastCheckUpdateVersion", &p.LastCheckUpdateVersion));
    v.push_back(checkValue("", "ScanHiddenFolders", f.cbScanHiddenFolders, scan.ScanHiddenFolders));
    v.push_back(checkValue("", "ScanHiddenFiles", f.cbScanHiddenFiles, scan.ScanHiddenFiles));
    v.push_back(checkValue("", "ScanEmptyFiles", f.cbScanEmptyFiles, scan.ScanEmptyFiles));
    v.push_back(checkValue("", "FollowJunctionPoints", f.cbFollowJunctionPoints, scan.FollowJunctionPoints));
    v.push_back(intValue("", "ImageSizeMin", &p.ImageSizeMin, scan.ImageSizeMin));
    v.push_back(intValue("", "ProxyON", &p.ProxyON, 0));
    v.push_back(textValue("", "ProxyHost", &p.ProxyHost));
    v.push_back(intValue("", "ProxyPort", &p.ProxyPort, DefaultParams::kProxyPort));
    v.push_back(textValue("", "ProxyUsername", &p.ProxyUsername));
    // Listed so that the save removes this key from the file. The load reads nothing for it in the
    // loop.
    v.push_back({"", kProxySecretName, vkSecret, 0, nullptr, &p.ProxyPassword});
    v.push_back(signedIndexValue("ReferentFileX", f.cbReferentFileX, f.cbReferentFileXReverse));
    v.push_back(signedIndexValue("ReferentFileImage", f.cbReferentFileImage, f.cbReferentFileImageReverse));
    v.push_back(signedIndexValue("ReferentFileVideo", f.cbReferentFileVideo, f.cbReferentFileVideoReverse));
    v.push_back(signedIndexValue("ReferentFileAudio", f.cbReferentFileAudio, f.cbReferentFileAudioReverse));
    v.push_back(checkValue("", "LogsOnOff", f.cbActivateLogs, false));
    v.push_back(intValue("", "LogsMask", &p.LogsMask, DefaultParams::kLogsMask));
    v.push_back(checkValue("", "SpeedVsRam", f.cbSpeedVsRam, scan.SpeedVsRam));
    // Example: an edit holding 12a is logged on save and kPortableSizeMin is written instead.
    v.push_back({"", "PortableDevicesSizeFileMin", vkDecimalEdit, DefaultParams::kPortableSizeMin, nullptr,
                 nullptr, nullptr, nullptr, f.lPortableDevicesSizeFileMin});
    v.push_back({"", "PortableDevicesSizeFileMax", vkDecimalEdit, DefaultParams::kPortableSizeMax, nullptr,
                 nullptr, nullptr, nullptr, f.lPortableDevicesSizeFileMax});
    v.push_back({"", "CsvDelimiter", vkEditText, 0, nullptr, nullptr, nullptr, nullptr, f.leCsvSeparator});
    v.push_back(textValue("DarkExt", "ImageDarkExt", &p.ImageDarkExt));
    v.push_back(textValue("DarkExt", "VideoDarkExt", &p.VideoDarkExt));
    v.push_back(textValue("DarkExt", "AudioDarkExt", &p.AudioDarkExt));
    v.push_back(textValue("DarkExt", "TextDarkExt", &p.TextDarkExt));
    // Each call adds three values of one file kind: coverage, threshold and extension list.
    v.push_back(crcValues(v, "CrcCovFileXCoverage100", "CrcCovFileXThreshold", "CrcCovFileXListExt",
                          p.CrcCovFileX, crc.FileX));
    v.push_back(crcValues(v, "CrcCovImageCoverage100", "CrcCovImageThreshold", "CrcCovImageListExt",
                          p.CrcCovImage, crc.Image));
    v.push_back(crcValues(v, "CrcCovVideoCoverage100", "CrcCovVideoThreshold", "CrcCovVideoListExt",
                          p.CrcCovVideo, crc.Video));
    v.push_back(crcValues(v, "CrcCovAudioCoverage100", "CrcCovAudioThreshold", "CrcCovAudioListExt",
                          p.CrcCovAudio, crc.Audio));
    v.push_back(intValue("Tips", "TipOnStarting1", &p.TipOnStarting1, DefaultParams::kTips[0]));
    v.push_back(intValue("Tips", "TipOn1stDoublon", &p.TipOn1stDoublon, DefaultParams::kTips[1]));
    v.push_back(intValue("Tips", "TipMinMaxPanels", &p.TipMinMaxPanels, DefaultParams::kTips[2]));
    v.push_back(intValue("Tips", "TipClicTabSearch", &p.TipClicTabSearch, DefaultParams::kTips[3]));
    v.push_back(intValue("Tips", "TipMoveCell", &p.TipMoveCell, DefaultParams::kTips[4]));
    v.push_back(checkValue("ParamsExpert", "IconH265Win10", f.cbPE_IconH265Win10, true));
    v.push_back(checkValue("ParamsExpert", "DoNotProcessExcludedItems", f.cbDoNotProcessExcludedItems,
                           scan.DoNotProcessExcludedItems));
    return v;
}

// These kinds go through parseInt32 and fits on load. All other kinds are taken as text, and a
// missing one as empty.
bool isNumberKind(TValueKind kind) {
    return kind == vkInt || kind == vkCheck || kind == vkIndex || kind == vkSignedIndex ||
           kind == vkDecimalEdit;
}

// A 32-bit signed decimal integer, nothing else.
std::optional<std::int32_t> parseInt32(const UnicodeString& text) {
    bool ok = false;
    // Example: " 42 " gives 42. 3000000000 converts as a long long but exceeds the int32 range, so
    // nullopt. A blank text fails the conversion and the emptiness check. 0x10 fails, since only
    // base 10 is accepted.
    const qlonglong n = text.trimmed().toLongLong(&ok, 10);
    if (!ok || text.trimmed().isEmpty() || n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(n);
}

// A number fits its place: a list index its list, a signed index its list.
bool fits(const TSettingValue& v, std::int32_t n) {
    // Example with five items: a plain index must lie from 0 to 4.
    if (v.Kind == vkIndex) return n >= 0 && n < v.Combo->count();
    // With five items a signed index may lie from -4 to 4, so its negation also names an existing
    // item.
    if (v.Kind == vkSignedIndex) return n > -v.Combo->count() && n < v.Combo->count();
    // Plain numbers, boxes and decimal edits accept any 32-bit value.
    return true;
}

// Puts a parsed or default number where its kind says. Text kinds and vkSecret reach the default
// branch and are not touched.
void setNumber(const TSettingValue& v, std::int32_t n) {
    switch (v.Kind) {
    case vkInt:
        *v.Int = n;
        break;
    case vkCheck:
        // Ticking runs the box's handler, as a user's tick would.
        v.Check->setChecked(n != 0);
        break;
    case vkIndex:
        v.Combo->setCurrentIndex(n);
        break;
    case vkSignedIndex:
        // Example: -3 selects item 3 and ticks the reverse box; 3 selects item 3 and unticks it.
        v.Combo->setCurrentIndex(n < 0 ? -n : n);
        v.Check->setChecked(n < 0);
        break;
    case vkDecimalEdit:
        v.Edit->setText(QString::number(n));
        break;
    default:
        break;
    }
}

UnicodeString settingsFilePath() {
    return GetSettingsFilePath();
}

} // namespace

void TfMain::RegistryLoad() {
    Logs->Log("Main", 577, "RegistryLoad", "Starting Step 4", llInit, "", -1, false);
    const UnicodeString path = settingsFilePath();
    TIniFile ini;
    UnicodeString error;
    // Three outcomes: no file, a file that cannot be read, and a file read whole. Only the last
    // goes on to the version check.
    switch (ini.Read(path, &error)) {
    case TIniFile::irMissing:
        // First run: the defaults are set, a save creates the file with kSettingsVersion, and the
        // engine gets the defaults.
        SetDefaultParams(true);
        RegistrySave();
        ApplyEngineParams(AppParams, Services.CrcRules);
        return;
    case TIniFile::irUnreadable:
        // Nothing is lost: the file stays as it is and this run keeps the defaults.
        Logs->Log("Main", 706, "RegistryLoad", "Cannot read the settings file.", llError,
                  path + "\r\n" + error, -1, false);
        // Defaults without a save, so the unreadable file is not replaced by a fresh one.
        SetDefaultParams(true);
        // The flag records that this run's values did not come from the file on disk.
        SettingsWritable = false;
        ApplyEngineParams(AppParams, Services.CrcRules);
        return;
    case TIniFile::irOk:
        break;
    }
    const UnicodeString version = ini.Value("", "Version").value_or("");
    // A file of another version, or one without a Version key (read as empty), is not read value
    // by value.
    if (version != kSettingsVersion) {
        Logs->LogExceptionEx(
            ExceptionEx("Main", 594, "RegistryLoad", "Reloading default registry", llInfo, "", -1), false);
        // Once the file is deleted, the load runs again, finds no file and takes the missing-file
        // path. ReloadingSettings limits this to one extra round.
        if (!ReloadingSettings && QFile::remove(path)) {
            ReloadingSettings = true;
            RegistryLoad();
            ReloadingSettings = false;
            return;
        }
        // The file can be neither deleted nor read again: the defaults serve this run,
        // and a save writes them over it.
        SetDefaultParams(true);
        // The save reads the old file back first, so its unknown keys stay while every listed
        // value is overwritten with the defaults.
        RegistrySave();
        ApplyEngineParams(AppParams, Services.CrcRules);
        return;
    }
    // Values are set in the list's order, so the handlers of boxes and lists run in that order
    // too.
    for (const TSettingValue& v : settingValues(*this)) {
        const std::optional<UnicodeString> stored = ini.Value(v.Group, v.Name);
        if (isNumberKind(v.Kind)) {
            // A missing value and one that is not a 32-bit integer both give nullopt here.
            const std::optional<std::int32_t> n = stored ? parseInt32(*stored) : std::nullopt;
            if (n && fits(v, *n)) {
                setNumber(v, *n);
                continue;
            }
            // A bad number takes its own default; every other value stays as read.
            const UnicodeString where =
                QString(v.Group).isEmpty() ? QString(v.Name) : QString(v.Group) + "\\" + v.Name;
            Logs->Log("Main", 704, "RegistryLoad",
                      stored ? "Invalid settings value " + where + ": \"" + stored->left(40) + "\""
                             : "Missing settings value " + where,
                      llWarning, "", -1, false);
            setNumber(v, v.Default);
            continue;
        }
        // A missing text value becomes empty rather than keeping what the field held before.
        const UnicodeString text = stored.value_or("");
        switch (v.Kind) {
        case vkText:
        case vkTheme:
            *v.Text = text;
            break;
        case vkEditText:
            v.Edit->setText(text);
            break;
        default:
            break;
        }
    }
    // The password comes from the keyring only when a proxy is in use.
    AppParams.ProxyPassword.clear();
    if (AppParams.ProxyON != 0 && !AppParams.ProxyHost.isEmpty())
        AppParams.ProxyPassword = AppSecretStore().Load(kProxySecretName);
    // Mirrors what the keyring gave, so the next save writes to the keyring only when the password
    // has changed.
    StoredProxyPassword = AppParams.ProxyPassword;
    ApplyEngineParams(AppParams, Services.CrcRules);
}

void TfMain::RegistrySave() {
    const UnicodeString path = settingsFilePath();
    TIniFile ini;
    // Values that the program does not know stay in the file.
    if (ini.Read(path, nullptr) != TIniFile::irOk) ini.Clear();
    for (const TSettingValue& v : settingValues(*this)) {
        UnicodeString text;
        switch (v.Kind) {
        case vkInt:
            text = QString::number(*v.Int);
            break;
        case vkText:
            text = *v.Text;
            break;
        case vkCheck:
            text = v.Check->isChecked() ? "1" : "0";
            break;
        case vkIndex:
            // With nothing selected, -1 is saved; the next load finds it outside the list and
            // selects item 0.
            text = QString::number(v.Combo->currentIndex());
            break;
        case vkSignedIndex: {
            const int index = v.Combo->currentIndex();
            text = QString::number(v.Check->isChecked() ? -index : index);
            break;
        }
        case vkDecimalEdit: {
            // Example: 12a or 0x10 is logged and the value's default is written instead.
            std::optional<std::int32_t> n = parseInt32(v.Edit->text());
            if (!n) {
                Logs->Log("Main", 722, "RegistrySave", QString("Invalid settings value ") + v.Name, llWarning,
                          v.Edit->text().left(40), -1, false);
                n = v.Default;
            }
            text = QString::number(*n);
            break;
        }
        case vkEditText:
            text = v.Edit->text();
            break;
        case vkTheme:
            // The theme in use: a reset changes the stored name only through the list.
            text = v.Combo->currentText();
            break;
        case vkSecret:
            // The password's key is taken out of the file and SetValue is skipped for it.
            ini.Remove(v.Group, v.Name);
            continue;
        }
        ini.SetValue(v.Group, v.Name, text);
    }
    // On a keyring failure StoredProxyPassword keeps its old value, so the next save tries again.
    if (AppParams.ProxyPassword != StoredProxyPassword) {
        if (AppSecretStore().Store(kProxySecretName, AppParams.ProxyPassword))
            StoredProxyPassword = AppParams.ProxyPassword;
        else
            Logs->Log("Main", 724, "RegistrySave", "The keyring did not keep the proxy password.", llWarning,
                      "", -1, false);
    }
    UnicodeString error;
    // A failed write is logged only; the values stay in memory and the next save tries again.
    if (!ini.Write(path, &error))
        Logs->Log("Main", 720, "RegistrySave", "Cannot write the settings file.", llError,
                  path + "\r\n" + error, -1, false);
}

// With all true, the whole AppParams is replaced, the language and version included. With all
// false, the version, start count, language, thread, debug, buffer and image-size values and the
// CRC rules are kept. Both reset the proxy, dark extensions, update check, theme, tips and widgets
// below.
void TfMain::SetDefaultParams(bool all) {
    TAppParams& p = AppParams;
    constexpr TScanParams scan = DefaultScanParams();
    if (all) {
        // The CRC rules among them.
        p = TAppParams{};
        p.StartsNb = 0;
        p.NetServerEnumBufferSize = -1;
        p.DisableMMF_F = 0;
        p.SkipHiddenDir_F = 0;
        p.NbThreads_F = 0;
        p.DbgCode_F = 0;
        p.ImageSizeMin = scan.ImageSizeMin;
        p.Version = kSettingsVersion;
        int primary = 0;
        // Uses the language sources when they exist, otherwise the system report's. The DLL name
        // is derived from the primary id found there.
        GetLanguageIdText(&primary, nullptr, LanguageSources ? *LanguageSources : SystemReportSources());
        p.LangDll = LangDllNameOf(static_cast<unsigned>(primary) & 0x3FF);
        p.LangSource_F = DefaultParams::kLangSource;
    }
    p.ProxyON = 0;
    p.ProxyHost.clear();
    p.ProxyPort = DefaultParams::kProxyPort;
    p.ProxyUsername.clear();
    // StoredProxyPassword is left as it was, so when a password had been stored the next save
    // finds them different and writes the empty one to the keyring.
    p.ProxyPassword.clear();
    p.ImageDarkExt = DefaultParams::kImageDarkExt;
    p.VideoDarkExt = DefaultParams::kVideoDarkExt;
    p.AudioDarkExt = DefaultParams::kAudioDarkExt;
    p.TextDarkExt = DefaultParams::kTextDarkExt;
    p.LastCheckUpdate = 0;
    p.LastCheckUpdateVersion.clear();
    // Only the field changes. The theme list, which the save reads, keeps its selection.
    p.Theme = DefaultParams::kTheme;

    // A box whose state changes runs its handler, in this order.
    cbShowHint->setChecked(true);
    cbRibbonVisible->setChecked(true);
    cbItinerantFileSystem->setChecked(scan.ItinerantFileSystem);
    cbIgnoreReadOnly->setChecked(true);
    cbScanHiddenFolders->setChecked(scan.ScanHiddenFolders);
    cbScanHiddenFiles->setChecked(scan.ScanHiddenFiles);
    cbScanEmptyFiles->setChecked(scan.ScanEmptyFiles);
    cbFollowJunctionPoints->setChecked(scan.FollowJunctionPoints);
    cbDateFormat->setCurrentIndex(0);
    // The trash edit gets GetMovedFolder's result, not a fixed default.
    lTrash->setText(GetMovedFolder());
    cbIdentifySubGroupsImage->setChecked(scan.IdentifySubGroupsImage);
    cbIdentifySubGroupsVideo->setChecked(scan.IdentifySubGroupsVideo);
    cbIdentifySubGroupsAudio->setChecked(scan.IdentifySubGroupsAudio);
    cbIdentifySubGroupsAutoRegroup->setChecked(scan.IdentifySubGroupsAutoRegroup);
    cbActivateLogs->setChecked(false);
    p.LogsMask = DefaultParams::kLogsMask;
    cbSpeedVsRam->setChecked(scan.SpeedVsRam);
    lPortableDevicesSizeFileMin->setText(QString::number(DefaultParams::kPortableSizeMin));
    lPortableDevicesSizeFileMax->setText(QString::number(DefaultParams::kPortableSizeMax));
    leCsvSeparator->setText(DefaultParams::kCsvDelimiter);
    // This box is reset, but it is not one of the settings file's values.
    cbShowParamsExpert->setChecked(false);
    cbShowBeginningPath->setChecked(true);
    cbShowCodecName->setChecked(true);
    cbCheckNewVersion->setChecked(true);
    for (QComboBox* c : {cbReferentFileX, cbReferentFileImage, cbReferentFileVideo, cbReferentFileAudio})
        c->setCurrentIndex(0);
    cbPE_IconH265Win10->setChecked(true);
    cbDoNotProcessExcludedItems->setChecked(scan.DoNotProcessExcludedItems);
    // The five tips take their defaults in the same order as kTips.
    p.TipOnStarting1 = DefaultParams::kTips[0];
    p.TipOn1stDoublon = DefaultParams::kTips[1];
    p.TipMinMaxPanels = DefaultParams::kTips[2];
    p.TipClicTabSearch = DefaultParams::kTips[3];
    p.TipMoveCell = DefaultParams::kTips[4];
}
