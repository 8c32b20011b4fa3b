#pragma once
// The wizard's window Form_Pay ("KPay"): borderless, always on top, without
// a task-bar entry, 460 or 970 px wide and 525 px high, centred on the
// screen. It shows the state of PayWizard and hands the customer's input to
// it; the window itself decides nothing. The customer drags it by its top
// bar, its status line, its bottom bar or its background.
//
// Timer_Deactivate ticks every second for the whole life of the window (the
// idle cancel); Timer_Hide, when the wizard enables it, hides the window
// once, 2 s later. GUI thread only.

#include "kiostar/wizard/pay_wizard.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStyle;
class QTableWidget;
class QValidator;

namespace kiostar::wizard {

/// The browser control of step 4 (WB_Pay), in which PayPal's pages open.
class PayPage {
public:
    virtual ~PayPage() = default;
    /// The control (object name "WB_Pay"), a child of Group_Step4.
    virtual QWidget* widget() = 0;
    /// A fresh private profile on "about:blank".
    virtual void reset() = 0;
    /// Opens @p address; false when the control refuses it.
    virtual bool navigate(const QString& address) = 0;
    /// The address shown.
    virtual QString address() const = 0;
};
using PayPageFactory = std::function<std::unique_ptr<PayPage>(QWidget* parent)>;

/// A control that keeps the address it was asked to open and shows it:
/// stands for the browser where no browser engine is wanted.
std::unique_ptr<PayPage> PlaceholderPayPage(QWidget* parent);

class TForm_Pay : public QWidget, private WizardHost {
    Q_OBJECT
public:
    /// What the window needs of the terminal.
    struct Services {
        /// Both true when the text was delivered.
        std::function<bool(const std::string& payload)> sendCommandToServer;
        std::function<bool(const std::string& window, const std::string& text)> sendToWindow;
        std::function<void(int ms)> delay;
        std::function<bool()> gatewayConfigured;
        std::function<bool()> payPalRoad;
        std::function<std::optional<uint64_t>(orders::Order)> queueOrder;
        std::function<bool(const QString& session)> cancelSession;
        std::function<bool(uint64_t id)> orderQueued;
        /// WB_Pay; a placeholder control when empty.
        PayPageFactory payPage;
        PayWizard::Options options;
    };

    explicit TForm_Pay(Services services, QWidget* parent = nullptr);
    ~TForm_Pay() override;

    PayWizard& wizard() { return *wizard_; }
    PayPage& payPage() { return *payPage_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // WizardHost
    bool sendCommandToServer(const std::string& payload) override;
    bool sendToWindow(const std::string& window, const std::string& text) override;
    void delay(int ms) override;
    bool gatewayConfigured() override;
    bool payPalRoad() override;
    std::optional<uint64_t> queueOrder(orders::Order order) override;
    bool cancelSession(const QString& session) override;
    bool orderQueued(uint64_t id) override;
    void resetBrowser() override;
    void dropSelections() override;
    bool navigateBrowser(const QString& address) override;
    void refresh(bool raise) override;

    void build();
    QWidget* buildStep1();
    QWidget* buildStep2();
    QWidget* buildStep3();
    QWidget* buildStep4();
    QWidget* buildStep9();
    QWidget* buildStep10();
    QWidget* buildStep11();
    /// An edit bound to @p field, taking at most @p maxLength characters
    /// the protocol can carry; a @p secret one (card number, codes) offers
    /// no selection to other programs.
    QLineEdit* edit(const char* name, QString Fields::*field, QWidget* parent, int maxLength = kMaxText,
                    bool secret = false);
    void layoutFrame();
    void render();
    void startMove();

    Services services_;
    std::unique_ptr<PayWizard> wizard_;
    std::unique_ptr<PayPage> payPage_;
    QWidget* top_ = nullptr;
    QWidget* centre_ = nullptr;
    QWidget* bottom_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* steps_[12] = {};
    QTableWidget* grid_ = nullptr;
    QComboBox* ccType_ = nullptr;
    QCheckBox* showNumber_ = nullptr;
    QLineEdit* ccNumber_ = nullptr;
    QLineEdit* expM_ = nullptr;
    QLineEdit* expY_ = nullptr;
    QLineEdit* cvv2_ = nullptr;
    QLineEdit* cvv10_ = nullptr;
    QLabel* processing_ = nullptr;
    QLabel* cvv10Description_ = nullptr;
    QLabel* cvv10Label_ = nullptr;
    QLabel* cvv10Back_ = nullptr;
    std::vector<std::pair<QLineEdit*, QString Fields::*>> edits_;
    QStyle* bullets_ = nullptr;
    QValidator* sendable_ = nullptr;
    QTimer timerDeactivate_;
    QTimer timerHide_;
    bool rendering_ = false;
    int shownWidth_ = 0;
};

} // namespace kiostar::wizard
