// TLabeledEdit: an edit with its caption label above it, one named control.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

class TLabeledEdit : public QWidget {
    Q_OBJECT
public:
    explicit TLabeledEdit(const QString& name, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(name);
        EditLabel = new QLabel(this);
        EditLabel->setObjectName(name + "Label");
        Edit = new QLineEdit(this);
        Edit->setObjectName(name + "Edit");
        EditLabel->setBuddy(Edit);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        layout->addWidget(EditLabel);
        layout->addWidget(Edit);
    }
    QString text() const { return Edit->text(); }
    // A text set by the program shows its start (a path its first folders).
    void setText(const QString& text) {
        Edit->setText(text);
        Edit->setCursorPosition(0);
    }

    QLabel* EditLabel;
    QLineEdit* Edit;
};
