#pragma once
// The sign-up and payment wizard ("KPay") as a plain state model: the step
// shown, the field texts, the status line, the plan list, the checks of
// each step, the payloads for the café server and the orders it queues.
// The window (TForm_Pay) mirrors this state and passes the customer's input
// in; tests drive the model without a window.
//
// In integrated mode the café login program asks for a sign-up, the café
// menu program for an extension or a refill. The wizard reaches the café
// server only through envelopes to the core program and queues its charges
// in the order queue; it never creates accounts itself. GUI thread only.
//
// Rules kept here beyond the plain flow:
// - CR, LF and NUL are removed from every value before it goes into a
//   payload, so a typed value cannot add a line (an added "PLANID|" line
//   would choose the plan).
// - The card details kept for extensions belong to the account that paid
//   with them; an extension charges them only when the menu program names
//   that account, and they are dropped after a time limit.
// - A paid order is completed with the values of its own sale (account,
//   password, plan, card details), whatever the window shows meanwhile.
//   A payment that cannot be fulfilled is shown to the customer; the order
//   queue and the PayPal flow journal it.
// - One open order per sale: Next or Submit pressed again while the order
//   is open queues nothing. Cancel removes the sale's orders that are not
//   being charged or confirmed; a charge on its way completes and is shown.
// - The password is forgotten once the login went out or the sign-up was
//   cancelled; the café server's silence on the user-name check ends in a
//   message after a time limit.
// - A reply of the café server is taken only while the sale waits for the
//   answer to its user-name check (and, when the reply names a user, for
//   that name): a late or repeated reply changes nothing. An order without
//   a user name and password is never queued.
// - The plan bought is the plan highlighted in the grid, however it was
//   highlighted; every new list and every reset clears the choice, plans
//   of 0.00 are not offered, and without a plan Next does nothing.
// - After a charge whose outcome is unknown the sale ends: the card fields
//   are cleared and the customer is sent to the staff, with no way to pay
//   again for it.
// - Every envelope a sale needs (account, login) is known to fit a window
//   message before its order is queued, and a paid sale counts as
//   fulfilled only once its envelope was delivered.
// - Each request of the companion programs starts from a clean state: a
//   later request supersedes one still in its waits, and the orders of an
//   earlier request that are not being charged are withdrawn.
// - The protocol's texts are single-byte (Windows-1252): what is sent is
//   encoded, what arrives decoded, and a character that cannot be sent is
//   refused where it is typed.

#include "kiostar/messages.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/paypal/paypal_payments.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiostar::wizard {

inline constexpr int kNarrowWidth = 460;
inline constexpr int kWideWidth = 970;
inline constexpr int kWindowHeight = 525;
inline constexpr int kNextLeft = 53;
inline constexpr int kCancelLeft = 255;

/// Texts of the status line and the result panel.
namespace text {
inline constexpr char kNotConfigured[] = "Credit card payment is not configured";
inline constexpr char kEnterUsername[] = "Please enter username and try again";
inline constexpr char kEnterPassword[] = "Please enter password and try again";
inline constexpr char kPasswordMismatch[] = "Confirmation password does not match";
inline constexpr char kPleaseWait[] = "Please wait...";
inline constexpr char kChoosePlan[] = "Please choose a price plan";
inline constexpr char kUsernameTaken[] = "This username is not available, please try again";
inline constexpr char kPayPal[] = "Please complete the payment using PayPal";
inline constexpr char kCard[] = "Please complete the payment with your credit card";
inline constexpr char kEnterCard[] = "Please enter your credit card details and try again";
inline constexpr char kProcessing[] = "Processing payment ...";
inline constexpr char kInsertRefill[] = "Please insert your refill code";
inline constexpr char kStart[] = "Please enter desired username and password";
inline constexpr char kExtend[] = "Extend Your Session";
inline constexpr char kNoAnswer[] = "The server did not answer. Please press Next to try again.";
inline constexpr char kOrderOpen[] = "Your payment is being processed. Please wait.";
inline constexpr char kNoStoredCard[] =
    "No card payment of this account can be used here. Please use a refill code or sign up again.";
inline constexpr char kCannotExtend[] =
    "This session cannot be extended with PayPal here. Please contact us.";
inline constexpr char kNotFulfilled[] = "ERROR! Your payment was accepted but your account could not be updated. "
                                        "Please contact us.";
inline constexpr char kTooLong[] = "The user name or password is too long, please try again";
inline constexpr char kUnusable[] =
    "The user name or password holds a character that cannot be used, please try again";
} // namespace text

/// Card types of Combo_CCType, by index.
const std::vector<QString>& CardTypes();

/// Removes CR, LF and NUL.
QString Clean(const QString& value);

/// The protocol's single-byte text (Windows-1252) of @p value; a character
/// it cannot carry becomes "?" (the window refuses such characters as they
/// are typed, so nothing the customer sees is changed).
std::string ToWire(const QString& value);
/// A single-byte text (Windows-1252) of a peer.
QString FromWire(const std::string& value);
/// True when every character of @p value can be sent and none is a control
/// character.
bool Sendable(const QString& value);

/// Longest texts the fields take: the sizes of the order's fields.
inline constexpr int kMaxUsername = 50;
inline constexpr int kMaxPassword = 50;
inline constexpr int kMaxText = 150;

/// One row of Grid_PricePlans: columns 0 to 3.
struct PlanRow {
    QString id;           ///< decimal, no leading zeros
    QString description;
    QString priceText;    ///< currency followed by "0.00"
    QString cents;        ///< decimal
};

/// Reads a plan line (3-digit id, 10-digit cents, description); nullopt
/// when the id or the price is not a number.
std::optional<PlanRow> ParsePlanLine(const QString& line, const QString& currency);

/// The card details of the last card step (kept for extensions).
struct StoredPayment {
    QString Account, Password, FirstName, LastName;
    int CardType = 0;
    QString CardNumber, ExpMonth, ExpYear;
    QString Address, City, PostalCode, State, Country, Description;
    int64_t AmountCents = 0;
    /// The plan bought with these details (what an extension buys again).
    QString PlanId;
    /// When it was filled (clock of the wizard, ms); dropped after the limit.
    int64_t storedAt = 0;
    bool hasCard() const { return !CardNumber.isEmpty(); }
};

/// The texts of the window's edit fields.
struct Fields {
    QString SignupUsername, SignupPassword, SignupPassConfirm;
    QString FirstName, LastName;
    int CCType = 0;
    QString CCNumber, CCExpM, CCExpY, CCCVV2;
    QString Address, City, PostalCode, State, Country;
    QString CVV10, CVVRefill, CVVIP, CVVMAC, CVVUsername;
    QString RefillCode, RefillIP, RefillMAC, RefillUsername;
    bool ShowCCNumber = false;
};

/// What the window shows, apart from the fields.
struct View {
    bool windowVisible = false;
    int width = kNarrowWidth;
    /// Visible step panels by step number (1-4, 9-11).
    std::array<bool, 12> panel{};
    QString status;
    bool statusPlain = false;   ///< a peer's text: never read as HTML
    QString processingStatus;   ///< Label_ProcessingStatus (plain text)
    QString nextCaption = QStringLiteral("Next");
    bool nextVisible = true;
    bool nextEnabled = true;    ///< false at step 2 while no plan is chosen
    bool nextCentred = false;   ///< else left at kNextLeft
    QString cancelCaption = QStringLiteral("Cancel");
    bool cancelVisible = true;
    bool cancelCentred = false; ///< else left at kCancelLeft
    bool expMRed = false, expYRed = false, cvv2Red = false, cvv10Red = false;
    QString cvv10Description, cvv10Label, cvv10Back;
    bool hideTimer = false;     ///< Timer_Hide enabled
    std::vector<PlanRow> plans; ///< rows 1..n of the grid
    int selectedRow = 0;        ///< 1..n, 0 none

    int shownPanel() const
    {
        for (int i = 0; i < 12; ++i)
            if (panel[size_t(i)])
                return i;
        return 0;
    }
};

/// What the wizard needs of the rest of the terminal.
class WizardHost {
public:
    virtual ~WizardHost() = default;
    /// SendCommandToServer: the payload in an envelope of the terminal;
    /// true when it was delivered.
    virtual bool sendCommandToServer(const std::string& payload) = 0;
    /// SendToWindow: a whole text to a window; true when it was delivered.
    virtual bool sendToWindow(const std::string& window, const std::string& text) = 0;
    /// Waits while events keep being handled (Delay).
    virtual void delay(int ms) = 0;
    /// InitialGatewaySetupCheck.
    virtual bool gatewayConfigured() = 0;
    /// The primary gateway record is PayPal's page flow (GatewayID 1,
    /// PayPalMode 1 or 3).
    virtual bool payPalRoad() = 0;
    /// ProcessPayment of the order queue; nullopt when refused.
    virtual std::optional<uint64_t> queueOrder(orders::Order order) = 0;
    /// Removes the session's orders that are not being charged; false when
    /// one is being charged.
    virtual bool cancelSession(const QString& session) = 0;
    /// The order is still in the queue.
    virtual bool orderQueued(uint64_t id) = 0;
    /// WB_Pay: a fresh private profile on "about:blank".
    virtual void resetBrowser() = 0;
    /// Gives up the clipboard and selection contents the window owns.
    virtual void dropSelections() {}
    /// WB_Pay opens @p address (PayPal's pages); false when refused.
    virtual bool navigateBrowser(const QString& address) = 0;
    /// The window's state changed: it shows it (and places it topmost when
    /// @p raise).
    virtual void refresh(bool raise) = 0;
};

class PayWizard : public CommandSink, public orders::OrderEvents, public paypal::PayPalWizard {
public:
    struct Options {
        /// Milliseconds on a monotonic clock.
        std::function<int64_t()> now;
        /// Seconds since the last keyboard or mouse input of the user.
        std::function<uint32_t()> idleSeconds = [] { return 0u; };
        int idleCancelSeconds = 60;
        /// How long the café server may take to answer the user-name check.
        int usernameCheckMs = 30000;
        /// How long the card details of a sign-up may serve extensions.
        int64_t storedPaymentMs = 12LL * 3600 * 1000;
    };

    PayWizard(WizardHost& host, Options options);

    const Fields& fields() const { return fields_; }
    /// The customer's input (the window writes every edit here).
    Fields& input() { return fields_; }
    const View& view() const { return view_; }

    // State the Parts name.
    int WizardStep() const { return step_; }
    bool ExtendMode() const { return extendMode_; }
    const QString& SignupUsername() const { return username_; }
    const QString& SignupPassword() const { return password_; }
    const QString& PlanId() const { return planId_; }
    const QString& PlanDescription() const { return planDescription_; }
    const QString& PlanPriceText() const { return planPriceText_; }
    const QString& PlanCents() const { return planCents_; }
    const QString& PlanCurrency() const { return planCurrency_; }
    const StoredPayment& storedPayment() const { return stored_; }

    // Entries of the companion programs (CommandSink).
    void ShowSignUp() override;
    void ShowPaymentFromMenu(const std::string& title, const std::string& description, const std::string& label,
                             const std::string& label2, const std::string& submit, const std::string& cancel,
                             const std::string& ip, const std::string& mac, const std::string& username) override;
    void ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac, const std::string& username) override;
    void ShowPricePlans(const Lines& reply) override;
    void RejectUsername() override;
    void RejectCard(const std::string& message) override;

    /// Creates or extends the account of the current sale; true when the
    /// payload went out.
    bool SignupCreateAccount(const QString& account);
    void Status(const QString& text);
    void SignupShowStep(int step);
    void FormWidth(int kind);
    void SignupResetFields();
    void ExtSessionReset();

    // Window events.
    void FormCreate();
    void Button_SignUpNextClick();
    void Button_CancelClick();
    void Button_CVVSubmitClick();
    void Button_CVVRefillClick();
    void Grid_PricePlansClickCell(int row);
    void Check_ShowCCNumberClick(bool shown);
    /// Every second, shown or not.
    void Timer_DeactivateTimer();
    void Timer_HideTimer();

    // The order queue's outcomes.
    bool orderPaid(const orders::Order& order) override;
    void orderEnded(const orders::Order& order, const QString& text) override;
    // PayPal's page flow.
    void navigate(const QString& address) override;
    void status(const QString& text) override { Status(text); }
    bool paid(const orders::Order& order) override;
    void cancelled(const orders::Order& order, const QString& label) override;

private:
    /// What a queued order will be completed with.
    struct Sale {
        bool extend = false;
        QString session;
        QString username, password, planId;
        StoredPayment payment;
    };

    /// Runs an entry of a companion program between its two waits; false
    /// when a later request or a reset took over during a wait.
    bool framed(const std::function<void()>& operation, bool hidePanels);
    /// Withdraws the queued orders of every sale of this window that are not
    /// being charged (a charge on its way completes and is shown).
    void withdrawSales();
    void clearPlan();
    /// The sale is over without a way to pay again: step 9 with @p text,
    /// only Cancel left.
    void endSale(const QString& text);
    /// The payload that completes @p sale (account created or extended).
    std::string completionPayload(const Sale& sale) const;
    std::string loginPayload(const QString& username, const QString& password) const;
    /// Every envelope @p sale will need fits a window message.
    bool fits(const Sale& sale) const;
    void notConfiguredCheck();
    /// A request of the menu program serves @p username at @p step.
    void menuRequest(int step, const std::string& username);
    /// A reply of the café server answers the check this sale waits for.
    bool takeReply(const Lines& reply);
    void nextStep1();
    void nextStep2();
    void nextStep3();
    void sendLogin();
    void sendRefill(const QString& ip, const QString& mac, const QString& username, const QString& code);
    void sendEnvelopeToCore(const std::string& payload);
    void showPanels(int step);
    /// Next ("Next", left) and Cancel (left) shown.
    void buttonsForStep1();
    void setStatus(const QString& text, bool plain);
    void selectRow(int row);
    bool queue(orders::Order order, Sale sale);
    /// The sign-up as it stands: its account, password, plan and details.
    Sale signUpSale() const;
    bool complete(const Sale& sale, const QString& account);
    bool completePaid(const orders::Order& order);
    QString sessionOf(bool extend, const QString& account) const;
    bool storedPaymentFor(const QString& account);
    void publish(bool raise = false);

    WizardHost& host_;
    Options options_;
    Fields fields_;
    View view_;

    int step_ = 1;
    bool extendMode_ = false;
    QString username_, password_;
    QString planId_, planDescription_, planPriceText_, planCents_, planCurrency_;
    StoredPayment stored_;
    /// The menu program's USERNAME of the extension being served.
    QString extendAccount_;
    /// The user-name check went out at this time and has no answer yet.
    std::optional<int64_t> checkSentAt_;
    /// The name whose check this sale waits for; only its answer is taken.
    std::optional<QString> awaited_;
    /// Counts requests and resets: an entry whose wait saw it change gives up.
    uint64_t request_ = 0;
    std::map<uint64_t, Sale> sales_;
};

} // namespace kiostar::wizard
