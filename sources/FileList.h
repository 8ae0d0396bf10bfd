// TFileListView: the file list under the folder tree (lvFiles).
//
// The rows of the selected folder (name, size text, date text, media picture)
// live in one vector of a model of ours, TFileListModel; the details style
// shows them in a QTreeView with three columns, the list and icon styles in a
// QListView. Both views share the model and one selection. A row keeps its
// name's bytes, so that a name that is not UTF-8 opens as it is on disk.
// The pictures (ilFilesSmall 16 x 16, ilFilesLarge 64 x 64; 0 any other file,
// 1 image, 2 video, 3 audio) are drawn here.
#pragma once

#include "platform/Types.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QWidget>

#include <vector>

class QListView;
class QStackedLayout;
class QTreeView;

struct TFileRow {
    QByteArray Name;       // as on disk
    UnicodeString Caption; // the name as shown
    UnicodeString SizeText;
    UnicodeString DateText;
    int Image = 0; // 0 any other file, 1 image, 2 video, 3 audio
};

class TFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<TFileRow> rows);
    void Clear();
    const std::vector<TFileRow>& Rows() const { return Items; }
    void SetHeaderTexts(const UnicodeString& name, const UnicodeString& size, const UnicodeString& modified);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<TFileRow> Items;
    UnicodeString Headers[3] = {"Name", "Size", "Modified on"};
};

// The list view's styles, as the popup menu names them.
enum TViewStyle : int { vsIcon, vsSmallIcon, vsList, vsReport };

class TFileListView : public QWidget {
    Q_OBJECT
public:
    explicit TFileListView(QWidget* parent = nullptr);

    TFileListModel* Model() const { return FModel; }
    void SetViewStyle(TViewStyle style);
    TViewStyle ViewStyle() const { return Style; }
    // The selected row, or -1.
    int SelectedRow() const;
    void SelectRow(int row);
    QTreeView* Details() const { return DetailsView; }
    QListView* Icons() const { return IconsView; }

    // The picture of a media type (0 to 3) in the list's two sizes.
    static QIcon FileIcon(int image);

signals:
    // A row was double-clicked.
    void OpenRequested();

private:
    TFileListModel* FModel;
    QStackedLayout* Stack;
    QTreeView* DetailsView;
    QListView* IconsView;
    TViewStyle Style = vsReport;
};
