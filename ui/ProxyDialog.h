// TfProxy: the proxy settings. OK stores the five settings only when the port
// is a number from 1 to 65535; on any other port it names the port, stores
// nothing and stays open. The password edit is masked; the password goes to
// the keyring with the other settings when the main window closes.
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;
class TLabeledEdit;

class TfProxy : public QDialog {
    Q_OBJECT
public:
    explicit TfProxy(QWidget* owner = nullptr);

    void cbUseProxyClick();
    // Stores and closes, or shows why the port is refused and stays open.
    void bOkClick();

    QWidget* pTop;
    QCheckBox* cbUseProxy;
    TLabeledEdit* leHost;
    TLabeledEdit* lePort;
    TLabeledEdit* leUsername;
    TLabeledEdit* lePassword;
    QPushButton* bOk;
    QPushButton* bCancel;
};
