// TfNewVersion: tells the user a newer version exists, with a link to the
// product's page. A link goes to the shell only when it is an https: or http:
// address (the link text comes from a language file); the dialog stays open.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TfNewVersion : public QDialog {
    Q_OBJECT
public:
    TfNewVersion(QWidget* owner, const QString& newVersion);

    void llURLLinkClick(const QString& link);

    QWidget* pTop;
    QLabel* iLogo;
    QLabel* lNewVersion;
    QLabel* llURL;
    QPushButton* bOk;
};

// The product page's address.
QString ProductSiteAddress();
