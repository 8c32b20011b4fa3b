/*
 * Builds the frameless, always-on-top payment window and mirrors a PayWizard's state into it. The
 * wizard holds the logic: widgets forward clicks and edits to it, and render copies its View and
 * Fields back into the widgets. During render, rendering_ is set so that changes made by code are
 * not reported back as input. The window is three gradient bars with the step panels stacked in
 * the centre bar, shown as View::panel says; step 4 holds a pay page from the services, or a
 * placeholder label. The host methods at the end forward to optional service callbacks and return
 * fixed defaults when a callback is not set.
 */
#include "kiostar/wizard/form_pay.h"

#include "kiostar/wizard/idle_time.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QValidator>
#include <QVBoxLayout>
#include <QWindow>

namespace kiostar::wizard {

namespace {

// Pixel sizes of the bars and buttons; the centre bar gets the rest of the window height, which is
// the height minus 103.
constexpr int kTopHeight = 53;
constexpr int kBottomHeight = 50;
constexpr int kButtonWidth = 150;
constexpr int kButtonHeight = 32;
/// Hidden fields that hold a companion program's values: never cut short.
constexpr int kPeerText = 32767;

/// Password fields show a bullet for each character.
class BulletStyle : public QProxyStyle {
public:
    // Only the password character hint is changed; every other hint goes to the base style. All
    // edits made by edit() use this style.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

/// Takes only texts the café server's messages can carry.
class SendableValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Rejecting outright, with no intermediate state, means a keystroke or paste that would make
    // the text unsendable is refused, so a field never holds such text.
    State validate(QString& input, int&) const override { return Sendable(input) ? Acceptable : Invalid; }
};

/// A field for a card number or a code: it never holds a selection, so
/// nothing of it reaches the X selection or the clipboard, also while the
/// number shows in clear. Typing, deleting, moving the cursor and pasting
/// into it work as usual.
class SecretEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // Selection keys are caught in ShortcutOverride as well as KeyPress. Accepting the override
    // keeps the window's shortcuts from acting on them, and swallowing the key press keeps the
    // base class from acting on them.
    bool event(QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
            if (selects(static_cast<QKeyEvent*>(e))) {
                e->accept();
                return true;
            }
            break;
        case QEvent::MouseMove:
            // No selecting by dragging.
            return true;
        case QEvent::MouseButtonDblClick:
            // A double click places the cursor; it selects no word.
            setCursorPosition(cursorPositionAt(static_cast<QMouseEvent*>(e)->position().toPoint()));
            return true;
        case QEvent::MouseButtonPress:
            // A shift-click, which would extend a selection, only takes focus and moves the
            // cursor.
            if (static_cast<QMouseEvent*>(e)->modifiers() & Qt::ShiftModifier) {
                setFocus(Qt::MouseFocusReason);
                setCursorPosition(cursorPositionAt(static_cast<QMouseEvent*>(e)->position().toPoint()));
                return true;
            }
            break;
        // The context menu is suppressed because it offers copy and select all.
        case QEvent::ContextMenu:
            return true;
        default:
            break;
        }
        // If the base class's handling of any other event still leaves a selection, it is dropped
        // at once.
        const bool handled = QLineEdit::event(e);
        if (hasSelectedText())
            deselect();
        return handled;
    }

private:
    // Lists the standard keys that copy, cut or extend a selection. matches compares against the
    // platform's own key bindings, so each platform's combinations for these actions are caught.
    static bool selects(const QKeyEvent* k)
    {
        static const QKeySequence::StandardKey keys[] = {
            QKeySequence::Copy,           QKeySequence::Cut,               QKeySequence::SelectAll,
            QKeySequence::SelectNextChar, QKeySequence::SelectPreviousChar, QKeySequence::SelectNextWord,
            QKeySequence::SelectPreviousWord, QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine,
            QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock, QKeySequence::SelectStartOfDocument,
            QKeySequence::SelectEndOfDocument, QKeySequence::SelectNextLine, QKeySequence::SelectPreviousLine};
        for (QKeySequence::StandardKey key : keys)
            if (k->matches(key))
                return true;
        return false;
    }
};

/// A bar painted with the window's gradients: each band is a vertical
/// gradient over its share of the height.
class GradientPanel : public QWidget {
public:
    struct Band {
        // Fractions from 0 to 1 of the panel's height.
        double from, to;   // share of the height
        QColor top, bottom;
    };
    GradientPanel(const char* name, std::vector<Band> bands, QWidget* parent)
        : QWidget(parent)
        , bands_(std::move(bands))
    {
        setObjectName(QString::fromLatin1(name));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        for (const Band& b : bands_) {
            // The band {0.5, 1} on the 50 px bottom bar fills y 25 to 50, with its gradient
            // running from that band's top edge to its bottom edge.
            const QRectF r(0, height() * b.from, width(), height() * (b.to - b.from));
            QLinearGradient g(r.topLeft(), r.bottomLeft());
            g.setColorAt(0, b.top);
            g.setColorAt(1, b.bottom);
            p.fillRect(r, g);
        }
    }

private:
    std::vector<Band> bands_;
};

/// Column 2 of the plan grid: the price right-aligned, 3 px from the right
/// and top edges, on the cell's background.
class PriceDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The delegate fills the whole cell itself with the highlight or base colour and draws only
    // the text, so the default item painting does not run. adjusted(0, 3, -3, 0) is the 3 px inset
    // from the top and right edges.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const bool selected = o.state & QStyle::State_Selected;
        painter->save();
        painter->fillRect(o.rect, selected ? o.palette.highlight() : o.palette.base());
        painter->setFont(o.font);
        painter->setPen(selected ? o.palette.highlightedText().color() : o.palette.text().color());
        painter->drawText(o.rect.adjusted(0, 3, -3, 0), Qt::AlignRight | Qt::AlignTop, o.text);
        painter->restore();
    }
};

// A pay page that shows the address as plain text instead of loading it; navigate always succeeds.
class Placeholder : public PayPage {
public:
    explicit Placeholder(QWidget* parent)
        : label_(new QLabel(parent))
    {
        label_->setObjectName(QStringLiteral("WB_Pay"));
        label_->setTextFormat(Qt::PlainText);
        label_->setAlignment(Qt::AlignCenter);
        label_->setWordWrap(true);
        label_->setStyleSheet(QStringLiteral("background: white;"));
        // Calling reset here makes the address start as "about:blank".
        reset();
    }
    QWidget* widget() override { return label_; }
    void reset() override { navigate(QStringLiteral("about:blank")); }
    bool navigate(const QString& address) override
    {
        address_ = address;
        label_->setText(address);
        return true;
    }
    QString address() const override { return address_; }

private:
    QLabel* label_;
    QString address_;
};

// A null name leaves the object name empty. Plain text format keeps any text given from being read
// as rich text.
QLabel* label(const char* name, const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Step panels start hidden; render shows the ones View::panel marks.
QWidget* stepPanel(int step, QWidget* parent)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("Group_Step%1").arg(step));
    w->hide();
    return w;
}

} // namespace

// Used by buildStep4 when the services give no pay page factory.
std::unique_ptr<PayPage> PlaceholderPayPage(QWidget* parent)
{
    return std::make_unique<Placeholder>(parent);
}

// Frameless, on top and a tool window; KeepOffTaskBar also keeps it off the task bar.
TForm_Pay::TForm_Pay(Services services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
    , services_(std::move(services))
{
    setObjectName(QStringLiteral("Form_Pay"));
    setWindowTitle(QStringLiteral("KPay"));
    // The wizard exists before build(), and FormCreate runs last, once every widget and timer is
    // set up.
    wizard_ = std::make_unique<PayWizard>(static_cast<WizardHost&>(*this), services_.options);
    build();
    timerDeactivate_.setObjectName(QStringLiteral("Timer_Deactivate"));
    // Timer_Deactivate ticks every second for the window's whole life; Timer_Hide is a 2 s single
    // shot that render starts.
    timerDeactivate_.setInterval(1000);
    connect(&timerDeactivate_, &QTimer::timeout, this, [this] { wizard_->Timer_DeactivateTimer(); });
    timerDeactivate_.start();
    timerHide_.setObjectName(QStringLiteral("Timer_Hide"));
    timerHide_.setInterval(2000);
    timerHide_.setSingleShot(true);
    connect(&timerHide_, &QTimer::timeout, this, [this] { wizard_->Timer_HideTimer(); });
    KeepOffTaskBar(this);
    wizard_->FormCreate();
}

TForm_Pay::~TForm_Pay() = default;

QLineEdit* TForm_Pay::edit(const char* name, QString Fields::*field, QWidget* parent, int maxLength, bool secret)
{
    // Every field goes through this function, so all of them share one validator and one bullet
    // style, each created once with the form as parent.
    QLineEdit* e = secret ? new SecretEdit(parent) : new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaxLength(maxLength);
    if (!sendable_)
        sendable_ = new SendableValidator(this);
    e->setValidator(sendable_);
    if (!bullets_) {
        bullets_ = new BulletStyle;
        // setStyle does not take ownership of a style, so parenting it to the form frees it with
        // the form.
        bullets_->setParent(this);
    }
    // Masked fields show a bullet for each character.
    e->setStyle(bullets_);
    // Registering the pair lets render copy the matching Fields member back into the edit.
    edits_.emplace_back(e, field);
    // The pointer to member picks the Fields member the text goes to, for example &Fields::City.
    connect(e, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        if (!rendering_)
            wizard_->input().*field = text;
    });
    return e;
}

void TForm_Pay::build()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    top_ = new GradientPanel("Panel_Top",
                             {{0, 0.5, Qt::white, QColor(220, 220, 226)},
                              {0.5, 1, QColor(207, 207, 216), QColor(204, 204, 205)}},
                             this);
    status_ = new QLabel(top_);
    status_->setObjectName(QStringLiteral("Label_Status"));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignCenter);
    QFont bold = status_->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    status_->setFont(bold);
    auto* topLayout = new QVBoxLayout(top_);
    topLayout->setContentsMargins(8, 2, 8, 2);
    topLayout->addWidget(status_);

    centre_ = new GradientPanel("Panel_Centre", {{0, 1, Qt::white, QColor(226, 226, 231)}}, this);

    bottom_ = new GradientPanel("panel_Bottom",
                                {{0, 0.5, QColor(226, 226, 231), QColor(145, 145, 156)},
                                 {0.5, 1, QColor(134, 134, 147), QColor(134, 134, 147)}},
                                this);
    next_ = new QPushButton(QStringLiteral("Next"), bottom_);
    next_->setObjectName(QStringLiteral("Button_SignUpNext"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), bottom_);
    cancel_->setObjectName(QStringLiteral("Button_Cancel"));
    // The buttons have a fixed size and are placed by render, not by a layout. With tab focus
    // only, a click or touch does not move focus onto them.
    for (QPushButton* b : {next_, cancel_}) {
        b->resize(kButtonWidth, kButtonHeight);
        b->setFocusPolicy(Qt::TabFocus);
    }
    connect(next_, &QPushButton::clicked, this, [this] { wizard_->Button_SignUpNextClick(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { wizard_->Button_CancelClick(); });

    // Only these step numbers get panels; layoutFrame and render skip the slots that are null.
    steps_[1] = buildStep1();
    steps_[2] = buildStep2();
    steps_[3] = buildStep3();
    steps_[4] = buildStep4();
    steps_[9] = buildStep9();
    steps_[10] = buildStep10();
    steps_[11] = buildStep11();

    // With no title bar, a press on the bars or the status label drags the window; see
    // eventFilter.
    for (QObject* o : {static_cast<QObject*>(top_), static_cast<QObject*>(status_), static_cast<QObject*>(bottom_),
                       static_cast<QObject*>(centre_)})
        o->installEventFilter(this);
    // No layout manages the bars, so layoutFrame places them after the first size is set.
    resize(kNarrowWidth, kWindowHeight);
    layoutFrame();
}

QWidget* TForm_Pay::buildStep1()
{
    QWidget* w = stepPanel(1, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(80, 40, 80, 20);
    l->setSpacing(6);
    // Adds a caption above a field. Password fields take kMaxPassword characters and the others
    // kMaxUsername.
    auto add = [&](const char* labelText, const char* name, QString Fields::*field, bool secret) {
        l->addWidget(label(nullptr, QString::fromLatin1(labelText), w));
        QLineEdit* e = edit(name, field, w, secret ? kMaxPassword : kMaxUsername, secret);
        e->setMinimumHeight(30);
        if (secret)
            e->setEchoMode(QLineEdit::Password);
        // Typed letters become capitals at once.
        connect(e, &QLineEdit::textEdited, this, [this, e, field](const QString& text) {
            // A capital that the protocol cannot carry (the capital of "µ"
            // is Greek) leaves the letter as typed.
            QString upper;
            // Each character is uppercased on its own, so one that Sendable refuses in capitals is
            // kept as typed while the rest still change.
            for (QChar c : text) {
                const QString u = QString(c).toUpper();
                upper += Sendable(u) ? u : QString(c);
            }
            // Leaving an unchanged text alone keeps the cursor and the text exactly as typed.
            if (upper == text)
                return;
            // The cursor is put back to the same index after setText, which would otherwise move
            // it to the end.
            const int cursor = e->cursorPosition();
            e->setText(upper);
            e->setCursorPosition(cursor);
            // The handler from edit() runs first and stores the text as typed; setText does not
            // emit textEdited, so the capitals are written into the wizard's input here.
            wizard_->input().*field = upper;
        });
        l->addWidget(e);
        l->addSpacing(10);
    };
    add("USERNAME", "Edit_SignupUsername", &Fields::SignupUsername, false);
    add("PASSWORD", "Edit_SignupPassword", &Fields::SignupPassword, true);
    add("CONFIRM PASSWORD", "Edit_SignupPassConfirm", &Fields::SignupPassConfirm, true);
    l->addStretch();
    return w;
}

QWidget* TForm_Pay::buildStep2()
{
    QWidget* w = stepPanel(2, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(40, 16, 40, 16);
    // Four columns: 0 holds the id and 3 the cents, both hidden because their width is 0; 1 shows
    // the description and 2 the price.
    grid_ = new QTableWidget(0, 4, w);
    grid_->setObjectName(QStringLiteral("Grid_PricePlans"));
    grid_->horizontalHeader()->hide();
    grid_->verticalHeader()->hide();
    grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setWordWrap(true);
    QFont bold = grid_->font();
    bold.setBold(true);
    bold.setPixelSize(15);
    grid_->setFont(bold);
    // The grid owns the delegate as its parent, since the view does not take ownership.
    grid_->setItemDelegateForColumn(2, new PriceDelegate(grid_));
    const int widths[4] = {0, 250, 110, 0};
    for (int c = 0; c < 4; ++c) {
        grid_->setColumnWidth(c, widths[c]);
        grid_->setColumnHidden(c, widths[c] == 0);
    }
    connect(grid_, &QTableWidget::cellClicked, this,
            [this](int row, int) { wizard_->Grid_PricePlansClickCell(row + 1); });
    // The highlighted row is the plan chosen, however it was highlighted
    // (mouse, arrow keys, touch).
    connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                // rendering_ keeps render's own selectRow from coming back as a click.
                if (!rendering_ && current.isValid())
                    wizard_->Grid_PricePlansClickCell(current.row() + 1);
            });
    l->addWidget(grid_);
    return w;
}

QWidget* TForm_Pay::buildStep3()
{
    QWidget* w = stepPanel(3, centre_);
    auto* g = new QGridLayout(w);
    g->setContentsMargins(16, 10, 16, 8);
    g->setHorizontalSpacing(6);
    g->setVerticalSpacing(5);
    int row = 0;
    // A caption in column 0 and the field spanning columns 1 to 3 unless span says otherwise.
    auto line = [&](const char* caption, QWidget* field, int span = 3) {
        g->addWidget(label(nullptr, QString::fromLatin1(caption), w), row, 0);
        g->addWidget(field, row, 1, 1, span);
        ++row;
    };
    line("First name", edit("Edit_FirstName", &Fields::FirstName, w));
    line("Last name", edit("Edit_LastName", &Fields::LastName, w));
    ccType_ = new QComboBox(w);
    ccType_->setObjectName(QStringLiteral("Combo_CCType"));
    for (const QString& t : CardTypes())
        ccType_->addItem(t);
    // activated fires only on the user's choice, so render's setCurrentIndex is not echoed back.
    connect(ccType_, &QComboBox::activated, this, [this](int index) { wizard_->input().CCType = index; });
    line("Card type", ccType_);

    // A secret edit of at most 16 characters, masked until the Show box is checked.
    ccNumber_ = edit("Edit_CCNumber", &Fields::CCNumber, w, 16, true);
    ccNumber_->setEchoMode(QLineEdit::Password);
    showNumber_ = new QCheckBox(QStringLiteral("Show"), w);
    showNumber_->setObjectName(QStringLiteral("Check_ShowCCNumber"));
    connect(showNumber_, &QCheckBox::clicked, this, [this](bool on) { wizard_->Check_ShowCCNumberClick(on); });
    g->addWidget(label(nullptr, QStringLiteral("Card number"), w), row, 0);
    g->addWidget(ccNumber_, row, 1, 1, 2);
    g->addWidget(showNumber_, row, 3);
    ++row;

    auto* expiry = new QWidget(w);
    auto* el = new QHBoxLayout(expiry);
    el->setContentsMargins(0, 0, 0, 0);
    el->setSpacing(2);
    // Two 2-digit fields. The fixed "20" label sits before the year, so entering 27 reads as 2027.
    expM_ = edit("Edit_CCExpM", &Fields::CCExpM, expiry, 2);
    expM_->setFixedWidth(40);
    expY_ = edit("Edit_CCExpY", &Fields::CCExpY, expiry, 2);
    expY_->setFixedWidth(40);
    el->addWidget(expM_);
    el->addWidget(label("Label_CCExpSlash", QStringLiteral(" / "), expiry));
    el->addWidget(label("Label_CCExp20", QStringLiteral("20"), expiry));
    el->addWidget(expY_);
    el->addStretch();
    line("Expires (MM / YY)", expiry);

    auto* code = new QWidget(w);
    auto* cl = new QHBoxLayout(code);
    cl->setContentsMargins(0, 0, 0, 0);
    cvv2_ = edit("Edit_CCCVV2", &Fields::CCCVV2, code, 4, true);
    cvv2_->setFixedWidth(60);
    cvv2_->setEchoMode(QLineEdit::Password);
    cl->addWidget(cvv2_);
    cl->addWidget(label("Label_CCCVV2Hint", QStringLiteral("Back of the card"), code));
    cl->addStretch();
    line("Security code", code);

    line("Address", edit("Edit_Address", &Fields::Address, w));
    line("City", edit("Edit_City", &Fields::City, w));
    line("Postal code", edit("Edit_PostalCode", &Fields::PostalCode, w));
    line("State", edit("Edit_State", &Fields::State, w));
    line("Country", edit("Edit_Country", &Fields::Country, w));
    g->setColumnStretch(1, 1);
    // The stretch below the last row keeps the rows packed at the top.
    g->setRowStretch(row, 1);
    // Rows tall enough for a finger.
    for (QLineEdit* e : w->findChildren<QLineEdit*>())
        e->setMinimumHeight(28);
    ccType_->setMinimumHeight(28);
    return w;
}

QWidget* TForm_Pay::buildStep4()
{
    QWidget* w = stepPanel(4, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    // services_.payPage is a factory, called with the step panel as parent.
    payPage_ = services_.payPage ? services_.payPage(w) : PlaceholderPayPage(w);
    l->addWidget(payPage_->widget());
    return w;
}

QWidget* TForm_Pay::buildStep9()
{
    QWidget* w = stepPanel(9, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(20, 20, 20, 20);
    processing_ = label("Label_ProcessingStatus", {}, w);
    processing_->setWordWrap(true);
    processing_->setAlignment(Qt::AlignCenter);
    QFont f = processing_->font();
    f.setBold(true);
    f.setPixelSize(16);
    processing_->setFont(f);
    l->addWidget(processing_);
    return w;
}

QWidget* TForm_Pay::buildStep10()
{
    QWidget* w = stepPanel(10, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(40, 16, 40, 16);
    cvv10Description_ = label("Label_CVV10Description", {}, w);
    cvv10Description_->setWordWrap(true);
    l->addWidget(cvv10Description_);
    auto* row = new QHBoxLayout;
    cvv10Label_ = label("Label_CVV10", {}, w);
    cvv10_ = edit("Edit_CVV10", &Fields::CVV10, w, 4, true);
    cvv10_->setFixedWidth(70);
    cvv10_->setEchoMode(QLineEdit::Password);
    cvv10Back_ = label("Label_CVV10Back", {}, w);
    row->addWidget(cvv10Label_);
    row->addWidget(cvv10_);
    row->addWidget(cvv10Back_);
    row->addStretch();
    l->addLayout(row);
    auto* submit = new QPushButton(QStringLiteral("Submit"), w);
    submit->setObjectName(QStringLiteral("Button_CVVSubmit"));
    connect(submit, &QPushButton::clicked, this, [this] { wizard_->Button_CVVSubmitClick(); });
    l->addWidget(submit, 0, Qt::AlignLeft);
    l->addSpacing(30);
    l->addWidget(label("Label_CVVRefillDesc", QStringLiteral("You can also refill with a code"), w));
    auto* refill = new QHBoxLayout;
    refill->addWidget(label("Label_CVVRefill", QStringLiteral("Refill Code"), w));
    refill->addWidget(edit("Edit_CVVRefill", &Fields::CVVRefill, w), 1);
    l->addLayout(refill);
    auto* refillButton = new QPushButton(QStringLiteral("Submit"), w);
    refillButton->setObjectName(QStringLiteral("Button_CVVRefill"));
    connect(refillButton, &QPushButton::clicked, this, [this] { wizard_->Button_CVVRefillClick(); });
    l->addWidget(refillButton, 0, Qt::AlignLeft);
    // Hidden fields of near-unlimited length. They are in edits_ like the rest, so render keeps
    // them equal to Fields.
    for (auto [name, field] : {std::pair{"Edit_CVVIP", &Fields::CVVIP}, std::pair{"Edit_CVVMAC", &Fields::CVVMAC},
                               std::pair{"Edit_CVVUsername", &Fields::CVVUsername}})
        edit(name, field, w, kPeerText)->hide();
    l->addStretch();
    return w;
}

QWidget* TForm_Pay::buildStep11()
{
    QWidget* w = stepPanel(11, centre_);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(80, 60, 80, 20);
    l->addWidget(label("Label_RefillCode", QStringLiteral("Refill Code"), w));
    QLineEdit* code = edit("Edit_RefillCode", &Fields::RefillCode, w);
    code->setMinimumHeight(30);
    l->addWidget(code);
    for (auto [name, field] : {std::pair{"Edit_RefillIP", &Fields::RefillIP},
                               std::pair{"Edit_RefillMAC", &Fields::RefillMAC},
                               std::pair{"Edit_RefillUsername", &Fields::RefillUsername}})
        edit(name, field, w, kPeerText)->hide();
    l->addStretch();
    return w;
}

void TForm_Pay::layoutFrame()
{
    // Top 53 px, bottom 50 px, and the centre takes the rest; each step panel fills the whole
    // centre bar.
    const int w = width();
    const int h = height();
    top_->setGeometry(0, 0, w, kTopHeight);
    centre_->setGeometry(0, kTopHeight, w, h - kTopHeight - kBottomHeight);
    bottom_->setGeometry(0, h - kBottomHeight, w, kBottomHeight);
    for (QWidget* step : steps_)
        if (step)
            step->setGeometry(0, 0, centre_->width(), centre_->height());
}

void TForm_Pay::render()
{
    // Set for the whole of render, so no signal raised by the changes below writes back into the
    // wizard.
    rendering_ = true;
    const View& v = wizard_->view();
    const Fields& f = wizard_->fields();

    // The height is always kWindowHeight; only the width follows View.
    if (width() != v.width || height() != kWindowHeight) {
        resize(v.width, kWindowHeight);
        layoutFrame();
    }
    // shownWidth_ is the width at the last centring, so the window is recentred only when the
    // width changes or the window is hidden.
    if (shownWidth_ != v.width || !isVisible()) {
        // Centred on the screen whenever the width changes or it shows.
        if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
            const QRect s = screen->geometry();
            // Centring: on a 1920 px screen at x 0 with a window width of 600, x = 960 - 300 =
            // 660.
            move(s.x() + s.width() / 2 - v.width / 2, s.y() + s.height() / 2 - kWindowHeight / 2);
        }
        shownWidth_ = v.width;
    }
    // Slots 0 to 11; only the slots that hold a panel are shown or hidden.
    for (int i = 0; i < 12; ++i)
        if (steps_[i])
            steps_[i]->setVisible(v.panel[size_t(i)]);

    // The status may be rich text when View says so; every other label stays plain text.
    status_->setTextFormat(v.statusPlain ? Qt::PlainText : Qt::RichText);
    status_->setText(v.status);
    processing_->setText(v.processingStatus);
    cvv10Description_->setText(v.cvv10Description);
    cvv10Label_->setText(v.cvv10Label);
    cvv10Back_->setText(v.cvv10Back);

    next_->setText(v.nextCaption);
    next_->setVisible(v.nextVisible);
    next_->setEnabled(v.nextEnabled);
    // y = (50 - 32) / 2 = 9. A centred button sits at half the bar width minus 75; otherwise it is
    // at its fixed left position.
    next_->move(v.nextCentred ? bottom_->width() / 2 - kButtonWidth / 2 : kNextLeft,
                (kBottomHeight - kButtonHeight) / 2);
    cancel_->setText(v.cancelCaption);
    cancel_->setVisible(v.cancelVisible);
    cancel_->move(v.cancelCentred ? bottom_->width() / 2 - kButtonWidth / 2 : kCancelLeft,
                  (kBottomHeight - kButtonHeight) / 2);

    // Only changed texts are set, so setText does not reset the cursor in the field being typed
    // in.
    for (auto& [e, field] : edits_)
        if (e->text() != f.*field)
            e->setText(f.*field);
    if (ccType_->currentIndex() != f.CCType)
        ccType_->setCurrentIndex(f.CCType);
    showNumber_->setChecked(f.ShowCCNumber);
    // The card number's echo mode follows ShowCCNumber on every render, including after a click on
    // the box.
    ccNumber_->setEchoMode(f.ShowCCNumber ? QLineEdit::Normal : QLineEdit::Password);
    // Only the text colour role changes; every other part of the palette stays as it was.
    auto colour = [](QLineEdit* e, bool red) {
        QPalette p = e->palette();
        p.setColor(QPalette::Text, red ? Qt::red : Qt::black);
        e->setPalette(p);
    };
    colour(expM_, v.expMRed);
    colour(expY_, v.expYRed);
    colour(cvv2_, v.cvv2Red);
    colour(cvv10_, v.cvv10Red);

    // The plan grid, rebuilt when its rows changed.
    bool same = grid_->rowCount() == int(v.plans.size());
    // Rows are compared by id, description and price; the cents column is not compared.
    for (int r = 0; same && r < grid_->rowCount(); ++r)
        same = grid_->item(r, 0) && grid_->item(r, 0)->text() == v.plans[size_t(r)].id &&
               grid_->item(r, 1)->text() == v.plans[size_t(r)].description &&
               grid_->item(r, 2)->text() == v.plans[size_t(r)].priceText;
    if (!same) {
        // The rows are rebuilt from scratch with new items for all four columns.
        grid_->setRowCount(0);
        for (const PlanRow& p : v.plans) {
            const int r = grid_->rowCount();
            grid_->insertRow(r);
            const QString cells[4] = {p.id, p.description, p.priceText, p.cents};
            for (int c = 0; c < 4; ++c)
                grid_->setItem(r, c, new QTableWidgetItem(cells[c]));
        }
        // Every row as high as its text plus 1 px, sized once for the whole
        // list (a long list stays quick), the last row scrolled into view.
        grid_->resizeRowsToContents();
        for (int i = 0; i < grid_->rowCount(); ++i)
            grid_->setRowHeight(i, grid_->rowHeight(i) + 1);
        if (grid_->rowCount() > 0)
            grid_->scrollToItem(grid_->item(grid_->rowCount() - 1, 1));
    }
    // selectedRow counts from 1. selectRow emits currentRowChanged, which rendering_ silences.
    if (v.selectedRow > 0 && grid_->currentRow() != v.selectedRow - 1)
        grid_->selectRow(v.selectedRow - 1);
    // 0 means no plan, so both the current index and the selection are cleared.
    if (v.selectedRow == 0 && grid_->currentIndex().isValid()) {
        grid_->setCurrentIndex({});
        grid_->clearSelection();
    }

    // Starting the timer only when it is not running keeps each render from restarting the 2 s
    // countdown.
    if (v.hideTimer && !timerHide_.isActive())
        timerHide_.start();
    if (!v.hideTimer)
        timerHide_.stop();
    rendering_ = false;
}

void TForm_Pay::refresh(bool raise)
{
    render();
    const bool visible = wizard_->view().windowVisible;
    // Shows, raises and activates when View wants the window visible and it is hidden or raise is
    // asked for; a visible window with raise false is left as it is.
    if (visible && (!isVisible() || raise)) {
        show();
        this->raise();
        activateWindow();
    } else if (!visible && isVisible()) {
        hide();
    }
}

void TForm_Pay::startMove()
{
    // The platform's window manager moves the frameless window; without a native window, nothing
    // happens.
    if (QWindow* w = windowHandle())
        w->startSystemMove();
}

bool TForm_Pay::eventFilter(QObject* watched, QEvent* event)
{
    // Only left presses on the bars and the status label start a move, and returning true stops
    // the press there.
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        (watched == top_ || watched == status_ || watched == bottom_ || watched == centre_)) {
        startMove();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm_Pay::mousePressEvent(QMouseEvent* event)
{
    // The same applies to presses that reach the form itself.
    if (event->button() == Qt::LeftButton)
        startMove();
    QWidget::mousePressEvent(event);
}

bool TForm_Pay::sendCommandToServer(const std::string& payload)
{
    // With no callback set: sending, the two checks and orderQueued return false, queueOrder
    // returns nothing, delay does nothing, and cancelSession returns true.
    return services_.sendCommandToServer && services_.sendCommandToServer(payload);
}

bool TForm_Pay::sendToWindow(const std::string& window, const std::string& text)
{
    return services_.sendToWindow && services_.sendToWindow(window, text);
}

void TForm_Pay::delay(int ms)
{
    if (services_.delay)
        services_.delay(ms);
}

bool TForm_Pay::gatewayConfigured()
{
    return services_.gatewayConfigured && services_.gatewayConfigured();
}

bool TForm_Pay::payPalRoad()
{
    return services_.payPalRoad && services_.payPalRoad();
}

std::optional<uint64_t> TForm_Pay::queueOrder(orders::Order order)
{
    if (!services_.queueOrder)
        return std::nullopt;
    return services_.queueOrder(std::move(order));
}

bool TForm_Pay::cancelSession(const QString& session)
{
    // A missing callback counts as a successful cancel.
    return !services_.cancelSession || services_.cancelSession(session);
}

bool TForm_Pay::orderQueued(uint64_t id)
{
    return services_.orderQueued && services_.orderQueued(id);
}

void TForm_Pay::dropSelections()
{
    // What this program put on the clipboard or into the X selection (a
    // customer's name, or a number typed before the card fields refused
    // selections) is not left for the next customer's paste.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    // Only what this process owns is cleared, so another program's clipboard content stays.
    if (clipboard->ownsClipboard())
        clipboard->clear(QClipboard::Clipboard);
    // The selection exists only on platforms that support one, such as X11.
    if (clipboard->supportsSelection() && clipboard->ownsSelection())
        clipboard->clear(QClipboard::Selection);
}

void TForm_Pay::resetBrowser()
{
    if (payPage_)
        payPage_->reset();
}

bool TForm_Pay::navigateBrowser(const QString& address)
{
    // False when there is no pay page.
    return payPage_ && payPage_->navigate(address);
}

} // namespace kiostar::wizard
