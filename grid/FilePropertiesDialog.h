// TfFileProperties: the properties of one file of a result grid.
//
// Read once when the dialog is made: the name and folder as on the disk, the
// size and last-write time that lstat gives now (and the scan's size when the
// file has changed since), the type from the MIME database, the permissions
// and owner, a symbolic link's target and the media details the cell shows.
// Its labels come from the language table, its date in the order the
// Parameters page chose, as the grid's cells show it.
// It keeps no pointer to the item, so it may outlive a change of the grid.
#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

class QFormLayout;
class QPushButton;

namespace nsScan {

class TScanItem;

class TfFileProperties : public QDialog {
    Q_OBJECT
public:
    // dateFormat: the date order of the Parameters page (TGridOptions::DateFormat).
    TfFileProperties(QWidget* owner, const TScanItem& item, int dateFormat);

    // The shown rows: label text and value, in order (for the tests).
    QList<QPair<QString, QString>> Rows() const;

    QFormLayout* Form;
    QPushButton* bClose;

private:
    void AddRow(const QString& label, const QString& value);
};

} // namespace nsScan
