#pragma once
// The settings pages of the back-office window: "WB Setup" (payment means,
// venue, ticket settings and texts, terms of use, with the currency field on
// the price-plan page and the automatic printing switch on the print page),
// "Database" (where the database server is and how to log in), and a notice
// at the top of the window when a damaged configuration was put aside.
//
// The pages are thin: SettingsModel and DbSession do the reading and
// writing; a page copies their fields into its controls, collects the
// controls back into fields for a save, and keeps the enable rules. Each
// control carries its object name so findChild() finds it.

#include <QObject>
#include <QPointer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

class QComboBox;
class QTreeWidget;

namespace kiostar {

class TAcceptors;
class CreditCardsPage;
class SettingsModel;
class TerminalParts;
struct SettingsFields;
namespace db {
class DbSession;
struct DbPageFields;
} // namespace db
namespace tickets {
class TicketPrinting;
} // namespace tickets

/// "WB Setup" with its "Save" button, Edit_Currency on the price-plan page's
/// "Time and Price" tab, and Check_AutomaticallyPrint on the "Print Setup"
/// page. Disabled until a settings model is attached.
class WBSetupPage : public QObject {
    Q_OBJECT
public:
    /// Fills the tabs of @p wbSetup ("Settings", "Ticket Texts", "Terms of
    /// Use"), @p timeAndPrice and @p printSetup with their controls.
    WBSetupPage(QTabWidget* wbSetup, QWidget* timeAndPrice, QWidget* printSetup, QObject* parent = nullptr);

    /// Shows @p model's settings and follows every later LoadSettings; null
    /// detaches (the controls are disabled then).
    void attach(SettingsModel* model);

    /// The "Save" button: writes the controls through the model; a failure is
    /// shown on the page and the controls keep what the operator typed.
    void Button_SaveClick();
    /// Leaving Edit_Currency: stores the currency text.
    void Edit_CurrencyExit();
    /// Edit_Prefix and its label are enabled exactly while chk_Prefix is ticked.
    void chk_PrefixClick();
    /// Memo_TermsOfUse is enabled exactly while chk_TermsOfUse is ticked.
    void chk_TermsOfUseClick();

    /// The controls as fields for the model.
    SettingsFields fields() const;

private:
    void showFields();
    void setAttached(bool attached);
    void showStatus(const QString& text);

    QPointer<SettingsModel> model_;
    QList<QWidget*> controls_;   ///< enabled only while a model is attached
    QCheckBox* coin_;
    QCheckBox* bill_;
    QCheckBox* creditCard_;
    QLineEdit* location_;
    QSpinBox* ticketLength_;
    QCheckBox* prefixAllowed_;
    QLabel* prefixLabel_;
    QLineEdit* prefix_;
    QCheckBox* printButton_;
    QLineEdit* receiptTitle_;
    QPlainTextEdit* header_;
    QPlainTextEdit* footer_;
    QCheckBox* showTerms_;
    QPlainTextEdit* terms_;
    QPushButton* save_;
    QLabel* status_;
    QLineEdit* currency_;
    QCheckBox* autoPrint_;
};

/// "Database": server address, port, login name and the masked password,
/// with its "Save" button. Disabled until a session is attached.
class DatabasePage : public QObject {
    Q_OBJECT
public:
    explicit DatabasePage(QWidget* page, QObject* parent = nullptr);

    /// Shows @p session's settings (as its LoadDBSettings read them); null
    /// detaches. @p session must outlive the page or be detached first.
    void attach(db::DbSession* session);

    /// The "Save" button: closes an open session, writes the fields to the
    /// registry (the password only sealed) and shows the settings read back.
    /// A failure is shown on the page.
    void Button_SaveDatabaseSettingsClick();

    db::DbPageFields fields() const;

private:
    void showFields();

    db::DbSession* session_ = nullptr;
    QWidget* page_;
    QLineEdit* serverIP_;
    QSpinBox* serverPort_;
    QLineEdit* userName_;
    QLineEdit* password_;
    QPushButton* save_;
    QLabel* status_;
};

/// "Acceptors": ports, rate, poll interval, the nine buttons, the device
/// list, the 16 coin and 16 bill channel rows, the two poll boxes and the two
/// event logs, and a warning line while the cash total is not on disk. It
/// shows TAcceptors' state and calls its handlers.
class AcceptorsPage : public QObject {
    Q_OBJECT
public:
    explicit AcceptorsPage(QWidget* page, QObject* parent = nullptr);
    ~AcceptorsPage() override;
    /// Follows @p acceptors (null: everything disabled).
    void attach(TAcceptors* acceptors);
    /// Copies the state into the controls.
    void refresh();

private:
    void collect();
    static QString ConfiguredPortForPage();
    QPointer<TAcceptors> acc_;
    QWidget* page_;
    QComboBox* ports_;
    QComboBox* baud_;
    QSpinBox* poll_;
    QList<QPushButton*> buttons_;
    QTreeWidget* devices_;
    QList<QLineEdit*> coinValues_, coinCurrencies_, billValues_, billCurrencies_;
    QList<QCheckBox*> coinChecks_, billChecks_;
    QCheckBox* coinPoll_;
    QCheckBox* billPoll_;
    QPlainTextEdit* coinEvents_;
    QPlainTextEdit* billEvents_;
    QLabel* cashWarning_;
    bool refreshing_ = false;
};

/// "Print Setup": the printer list ComboBox_Printers (chosen from, never
/// typed into) beside Check_AutomaticallyPrint. The list is enabled exactly
/// while automatic printing is ticked; the choice is stored by "Save".
class PrintSetupPage : public QObject {
    Q_OBJECT
public:
    explicit PrintSetupPage(QWidget* printSetup, QObject* parent = nullptr);
    /// Shows @p printing's list and selection (null: an empty list).
    void attach(tickets::TicketPrinting* printing);
    /// The operator picked an entry: the tickets go to that printer.
    void ComboBox_PrintersSelect();
    /// ComboBox_Printers enabled exactly while Check_AutomaticallyPrint is ticked.
    void Check_AutomaticallyPrintClick();

private:
    tickets::TicketPrinting* printing_ = nullptr;
    QComboBox* printers_;
    QCheckBox* autoPrint_;
    QLabel* status_;
    bool filling_ = false;
};

/// The control of the form named @p path ("Form.Control"; the form and the
/// control matched ignoring case); null when either is missing. Throws
/// std::invalid_argument "No valid form name given" without a dot.
QObject* FindComponentByPath(const QString& path);

/// Every settings page of the back-office window @p form, placed on the tabs
/// the window's frame named, and the notice of a damaged configuration above
/// them.
class BackOfficePages : public QObject {
    Q_OBJECT
public:
    explicit BackOfficePages(QWidget* form);

    /// Binds the pages to what @p parts hold after the window's creation, and
    /// shows what went wrong opening the configuration.
    void attach(TerminalParts& parts);

    WBSetupPage& wbSetup() { return *wbSetup_; }
    DatabasePage& database() { return *database_; }
    AcceptorsPage& acceptors() { return *acceptors_; }
    CreditCardsPage& creditCards() { return *creditCards_; }
    PrintSetupPage& printSetup() { return *printSetup_; }

private:
    AcceptorsPage* acceptors_;
    CreditCardsPage* creditCards_;
    PrintSetupPage* printSetup_;
    QLabel* notice_;
    WBSetupPage* wbSetup_;
    DatabasePage* database_;
};

} // namespace kiostar
