#pragma once
// The installer's window: a borderless 613 by 502 form with rounded corners
// whose stacked pages hold every step. It only shows the controller's state
// and forwards its controls' events; the logic lives in WizardController.

#include "installer/wizard.h"

#include <QWidget>

#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;
class QFrame;

namespace installer {

class WizardForm : public QWidget {
    Q_OBJECT
public:
    explicit WizardForm(WizardController& controller, QWidget* parent = nullptr);

    /// The control with this object name, or null.
    QWidget* control(const char* name) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildLicence();
    QWidget* buildChoose();
    QWidget* buildCustom();
    QWidget* buildInstallPage(int page);
    QWidget* buildFinished();
    QWidget* buildUninstall();
    QWidget* buildPrepare();
    void buildTop();
    void buildAutologon();
    void refresh();
    void refreshLog(Log which);
    void setBusy(bool busy);
    QString editFolder(Folder which, QLineEdit* edit);
    void showFolderProblem(QLineEdit* edit, const QString& problem);
    void changeFolder(Folder which, QLineEdit* edit);
    QAbstractButton* pageButton(QAbstractButton* button);

    WizardController& c_;
    QStackedWidget* pages_ = nullptr;
    QFrame* autologon_ = nullptr;
    std::vector<QAbstractButton*> pageButtons_;
    std::map<Log, QPlainTextEdit*> logs_;
};

} // namespace installer
