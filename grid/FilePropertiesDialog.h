// TfFileProperties: the properties of one file of a result grid.
//
// The name and folder as on the disk and the media details the cell shows come
// at once; the facts the disk gives now are read off the window's thread
// (OffWindow.h), so that a file on a mount that stopped answering never holds
// the window, and added below the folder when they arrive: the size and
// last-write time that lstat gives (and the scan's size when the file has
// changed since), the type from the MIME database, the permissions and owner
// and a symbolic link's target.
// Its labels come from the language table, its date in the order the
// Parameters page chose, as the grid's cells show it.
// It keeps no pointer to the item, so it may outlive a change of the grid.
#pragma once

#include "grid/OffWindow.h"
#include "platform/Messages.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

class QFormLayout;
class QPushButton;

namespace nsScan {

class TScanItem;
struct TFileFacts;

class TfFileProperties : public QDialog, public TMessageTarget {
    Q_OBJECT
public:
    // dateFormat: the date order of the Parameters page (TGridOptions::DateFormat).
    TfFileProperties(QWidget* owner, const TScanItem& item, int dateFormat);

    // The shown rows: label text and value, in order (for the tests).
    QList<QPair<QString, QString>> Rows() const;
    // True once the disk's facts are shown.
    bool FactsShown() const { return FactsDone; }
    void Dispatch(TMessage& message) override;

    QFormLayout* Form;
    QPushButton* bClose;

private:
    void AddRow(const QString& label, const QString& value, int at = -1);
    void ShowFacts(const TFileFacts& facts);

    std::int64_t ScannedSize;
    int DateFormat;
    bool FactsDone = false;
    TOffWindowCall FactsCall;
};

} // namespace nsScan
