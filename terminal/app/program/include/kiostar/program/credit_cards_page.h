#pragma once
// The "Credit Cards" page of the back-office window: the gateway choice, the
// merchant data of the primary record, its "Save" and "Enable", the PayPal
// mode, the gateway notes, test mode and the reply log; and, on the
// "Settings" tab, the hint that sends the operator here when credit cards
// are on and no gateway is chosen. The records and their file are the
// GatewayStore's; the page shows one record at a time.

#include <QObject>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kiostar {

class GatewayStore;
namespace orders {
class CardCharger;
} // namespace orders

class CreditCardsPage : public QObject {
    Q_OBJECT
public:
    /// Fills @p page (Tab_CC of @p form) and adds the hint Label6 beside
    /// chk_CreditCard when the form has it.
    CreditCardsPage(QWidget* page, QWidget* form, QObject* parent = nullptr);

    /// Shows @p store's records as the window's creation does: the last
    /// record's choice and fields, and that record's label and Enable box.
    /// Null disables the page.
    void attach(GatewayStore* store);
    /// Wires "Test Mode" and the reply memo to @p charger (null: none).
    void attachCharger(orders::CardCharger* charger);

    /// The choice changed: clears the fields, loads the record of that
    /// choice (if any) and shows the controls for it.
    void Combo_GatewayClick();
    void ResetGatewayFields();
    /// Loads the record found by @p number and/or @p id (-1: not that key;
    /// the id wins when both find one) into the fields; false when none.
    bool ConfigureGatewayFields(int number, int id);
    /// "Save" (1) and "Set as Backup" (2): stores the fields as that record
    /// and writes the file.
    void Button_GatewayPrimaryClick(int number);
    /// "Enable" of record @p number: sets its flag and writes the file.
    void Check_EnablePrimaryClick(int number);
    /// Reads the file again and shows both records, ending on the primary.
    /// Throws GatewayFileError when the file cannot be read (the page then
    /// shows an empty table).
    void ReloadGateways();
    /// The PayPal mode boxes: one at a time, Express Checkout when none.
    void Check_WebsitePaymentsStandardClick(QCheckBox* changed);
    void CheckoutButtons(int mode);
    /// The hint on the settings page.
    void chk_CreditCardClick();
    void Label6Click();

    /// The note shown for choice @p index (empty when it has none).
    static QString GatewayNote(int index);
    /// What the page says of a gateway choice this platform cannot charge
    /// through; empty for the others and for no choice.
    static QString unavailableWarning(int index);

    bool testMode() const;
    QPlainTextEdit* testResponse() const { return testResponse_; }

private:
    void setStatus(const QString& text);
    int payPalMode() const;

    GatewayStore* store_ = nullptr;
    QWidget* page_;
    QWidget* form_;
    QComboBox* gateway_;
    QComboBox* currency_;
    QLabel* currencyLabel_;
    QGroupBox* groupPayPal_;
    QLineEdit* apiUser_;
    QLabel* apiUserLabel_;
    QLineEdit* apiPass_;
    QLabel* apiPassLabel_;
    QLineEdit* certPath_;
    QLabel* apiCertLabel_;
    QLineEdit* certPass_;
    QLabel* apiNote_;
    QCheckBox* standard_;
    QCheckBox* pro_;
    QCheckBox* express_;
    QLineEdit* publicPort_;
    QGroupBox* groupGateways_;
    QLineEdit* merchantLogin_;
    QLabel* merchLoginLabel_;
    QLineEdit* merchantPass_;
    QLabel* merchPassLabel_;
    QLineEdit* merchantPem_;
    QLabel* merchantPemLabel_;
    QLineEdit* certSubject_;
    QLabel* certSubjectLabel_;
    QCheckBox* special_;
    QLineEdit* specialField_;
    QCheckBox* config_;
    QLineEdit* configField_;
    QCheckBox* testUrl_;
    QLineEdit* testUrlField_;
    QLabel* noteTitle_;
    QLabel* note_;
    QPlainTextEdit* notes_;
    QPushButton* savePrimary_;
    QPushButton* saveBackup_;
    QCheckBox* enablePrimary_;
    QCheckBox* enableBackup_;
    QLabel* labelPrimary_;
    QLabel* labelBackup_;
    QLabel* label2_;
    QLabel* label5_;
    QCheckBox* testMode_;
    QPlainTextEdit* testResponse_;
    QLabel* status_;
    QCheckBox* creditCard_ = nullptr;
    QLabel* label6_ = nullptr;
    bool inModeClick_ = false;
};

} // namespace kiostar
