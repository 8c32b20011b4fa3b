/*
 * Builds the installer's frameless, fixed-size window as a stack of pages laid out in code, and
 * wires every widget to a WizardController. Clicks and edits go straight to the controller. The
 * form redraws from the controller's getters when the controller emits pageChanged, stateChanged,
 * logChanged or busyChanged, so the form holds no wizard state beyond widget pointers. Widgets are
 * found again by the object names given at build time, which is how refresh and setBusy reach
 * them. Buttons registered through pageButton, and the log views kept in logs_ by Log id, are the
 * two lists the redraw code walks.
 */
#include "wizard_form.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace installer {

namespace {

// Builds a word-wrapped label; a heading gets a bold font four points larger than the default, so
// a 9-point default becomes 13. The optional name makes the label reachable through findChild.
QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr, bool heading = false)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    if (name)
        l->setObjectName(QString::fromLatin1(name));
    if (heading) {
        QFont f = l->font();
        f.setPointSize(f.pointSize() + 4);
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

// Every button gets an object name, because control() and the findChild lookups in setBusy locate
// buttons only by that name.
QPushButton* button(const QString& text, const char* name, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

/// A link: a flat button that looks like underlined text.
QPushButton* link(const QString& text, const char* name, QWidget* parent)
{
    auto* b = button(text, name, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { color: #1a5fb4; text-decoration: underline; border: none; "
                                    "text-align: left; }"));
    return b;
}

/// Stand-in picture of a skin: the skin's login screen or its menu.
QPixmap skinPicture(int index)
{
    // The size matches the fixed 191 by 143 preview label on the choose page, so the pixmap fills
    // it exactly.
    QPixmap p(191, 143);
    // Each skin has two pictures, so even indexes are its login screen and odd ones its menu. For
    // example, index 5 gives skin 2, which gets hue 66 and the menu caption.
    const int skin = index / 2;
    // The modulo keeps the hue in range: skin 11 gives 363, which wraps to 3.
    p.fill(QColor::fromHsv((skin * 33) % 360, 90, 200));
    QPainter painter(&p);
    painter.setPen(Qt::black);
    painter.drawRect(0, 0, 190, 142);
    painter.drawText(p.rect(), Qt::AlignCenter,
                     skinNames().value(skin) + (index % 2 ? QStringLiteral("\nmenu") : QStringLiteral("\nlogin")));
    return p;
}

// The controller's logs use carriage returns as line breaks, as the install handler shows.
// QPlainTextEdit does not break on them, so "a\rb" is turned into two lines here.
QString shown(const QString& log)
{
    QString text = log;
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

const char* const kInstallText[] = {
    "Click on the button below to start installation. After completing press 'Reboot' to restart your computer. ",
    "Click on the button below to start installation. After completing press 'Run' and configure the software. ",
};

/// A page log: read-only text that wraps (long paths too) and scrolls.
QPlainTextEdit* logView(QWidget* parent, const char* name)
{
    auto* log = new QPlainTextEdit(parent);
    log->setObjectName(QString::fromLatin1(name));
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaking anywhere lets a long path with no spaces wrap instead of forcing a horizontal
    // scroll bar.
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log->setFrameShape(QFrame::StyledPanel);
    // Without focus, the log never takes the keyboard away from the page's path edit or buttons.
    log->setFocusPolicy(Qt::NoFocus);
    return log;
}

/// A wizard page named @p name and the column its rows go into.
QWidget* newPage(const QString& name, QVBoxLayout** column)
{
    // The page is created without a parent; QStackedWidget::addWidget takes ownership of it in the
    // constructor.
    auto* page = new QWidget;
    page->setObjectName(name);
    *column = new QVBoxLayout(page);
    (*column)->setContentsMargins(16, 36, 16, 12);
    return page;
}

/// A row holding @p widget at its right end.
void addRightAligned(QVBoxLayout* column, QWidget* widget)
{
    auto* row = new QHBoxLayout;
    // The leading stretch takes all the spare width, which pushes the widget to the right edge.
    row->addStretch();
    row->addWidget(widget);
    column->addLayout(row);
}

} // namespace

WizardForm::WizardForm(WizardController& controller, QWidget* parent) : QWidget(parent), c_(controller)
{
    setObjectName(QStringLiteral("TForm1"));
    setWindowTitle(brand::applicationTitle);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(613, 502);
    setAutoFillBackground(true);

    // The controller sends page numbers that are used as stack indexes, so the pages must be added
    // in the order of that numbering.
    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("Pages"));
    pages_->setGeometry(4, 38, 605, 460);
    pages_->addWidget(buildLicence());
    pages_->addWidget(buildChoose());
    pages_->addWidget(buildCustom());
    // This order must match both the page numbering and the row order of the table in
    // buildInstallPage.
    for (int page : {PageServer, PageDatabase, PageClient, PagePos})
        pages_->addWidget(buildInstallPage(page));
    pages_->addWidget(buildFinished());
    pages_->addWidget(buildUninstall());
    pages_->addWidget(buildPrepare());
    // The top panel and the autologon panel are built after the stack so they are created above it
    // and cover it.
    buildTop();
    buildAutologon();

    // The connections are made only after every page is built, so text a build step appended to a
    // log reaches the views only through the loop at the end.
    connect(&c_, &WizardController::pageChanged, this, [this](int page) { pages_->setCurrentIndex(page); });
    connect(&c_, &WizardController::stateChanged, this, &WizardForm::refresh);
    connect(&c_, &WizardController::logChanged, this, &WizardForm::refreshLog);
    connect(&c_, &WizardController::busyChanged, this, &WizardForm::setBusy);
    connect(&c_, &WizardController::closeRequested, this, &QWidget::close);

    // The form starts on the controller's current page, not on the licence page.
    pages_->setCurrentIndex(c_.page());
    refresh();
    for (auto& [which, l] : logs_)
        refreshLog(which);
}

// findChild searches every descendant and returns null when no widget has the name, so each caller
// checks the result.
QWidget* WizardForm::control(const char* name) const
{
    return findChild<QWidget*>(QString::fromLatin1(name));
}

// Returns its argument so a call can wrap a freshly built button. Buttons listed here are all
// disabled together by setBusy while a flow runs.
QAbstractButton* WizardForm::pageButton(QAbstractButton* b)
{
    pageButtons_.push_back(b);
    return b;
}

void WizardForm::resizeEvent(QResizeEvent* event)
{
    // The window has no frame, so the mask clips its four corners to a 7.5-pixel radius. The size
    // is fixed, which means the mask is set when the window is first sized.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 7.5, 7.5);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

void WizardForm::buildTop()
{
    auto* top = new QFrame(this);
    top->setObjectName(QStringLiteral("panel_Top"));
    top->setGeometry(0, 0, 613, 65);
    top->setAutoFillBackground(true);
    top->setStyleSheet(QStringLiteral("#panel_Top { background: #20344c; } QLabel { color: white; }"));
    auto* logo = label(brand::maker, top, "img_Logo", true);
    logo->setGeometry(12, 10, 160, 45);
    // The status text is rich text taken from the controller once, when the panel is built.
    auto* status = label(c_.statusHtml(), top, "Label_Status");
    status->setTextFormat(Qt::RichText);
    status->setGeometry(180, 20, 260, 25);
    auto* close = new QToolButton(top);
    close->setObjectName(QStringLiteral("AdvToolButton3"));
    close->setText(QStringLiteral("X"));
    close->setGeometry(575, 8, 30, 30);
    // The close button only tells the controller; the window closes when the controller emits
    // closeRequested.
    connect(close, &QToolButton::clicked, &c_, &WizardController::clickClose);
    pageButton(close);
    // These three widgets send their mouse presses to eventFilter, which turns a left press into a
    // window drag.
    for (QWidget* w : {static_cast<QWidget*>(top), static_cast<QWidget*>(status), static_cast<QWidget*>(logo)})
        w->installEventFilter(this);
    // The panel overlaps the top of the page stack, so raising it keeps the panel and its close
    // button in front.
    top->raise();
}

QWidget* WizardForm::buildLicence()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("TabSheet1"), &v);
    v->addWidget(label(QStringLiteral("License agreement"), page, nullptr, true));
    v->addWidget(label(QStringLiteral("Please read the following license agreement carefully."), page));
    auto* memo = new QLabel(page);
    memo->setObjectName(QStringLiteral("MemoAgreement"));
    memo->setWordWrap(true);
    memo->setFrameShape(QFrame::StyledPanel);
    memo->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    memo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A selectable QLabel inside a stretched layout slot serves as a read-only agreement box.
    memo->setText(QStringLiteral(
        "Korvellin Brimwell licence agreement.\n\nThis software is licensed, not sold. You may install it on the "
        "computers of your venue. You may not copy, rent or distribute it, nor remove its notices. It is provided "
        "without warranty to the extent the law allows."));
    v->addWidget(memo, 1);
    auto* yes = new QCheckBox(QStringLiteral("I accept the terms in the license agreement"), page);
    yes->setObjectName(QStringLiteral("CheckYes"));
    auto* no = new QCheckBox(QStringLiteral("I do not accept the terms in the license agreement"), page);
    no->setObjectName(QStringLiteral("CheckNo"));
    v->addWidget(yes);
    v->addWidget(no);
    auto* next = button(QStringLiteral("Next"), "ButtonNext", page);
    addRightAligned(v, next);
    // clicked fires only on user action, so when refresh calls setChecked it does not loop back
    // into the controller. What the boxes show always comes from the controller's checkYes and
    // checkNo.
    connect(yes, &QCheckBox::clicked, &c_, &WizardController::clickCheckYes);
    connect(no, &QCheckBox::clicked, &c_, &WizardController::clickCheckNo);
    // Whether Next is enabled is decided in setBusy from the controller's nextEnabled.
    connect(next, &QPushButton::clicked, &c_, &WizardController::clickNext);
    pageButton(next);
    return page;
}

QWidget* WizardForm::buildChoose()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("TabSheet3"), &v);
    v->addWidget(label(QStringLiteral("What would you like to install ?"), page, nullptr, true));
    auto* cols = new QHBoxLayout;
    auto* server = new QVBoxLayout;
    server->addWidget(label(QStringLiteral("Brimwell Server"), page, nullptr, true));
    server->addWidget(label(QStringLiteral("Please install on your main computer"), page));
    server->addStretch();
    auto* express = button(QStringLiteral("Next"), "Button_Express", page);
    server->addWidget(express);
    auto* client = new QVBoxLayout;
    client->addWidget(label(QStringLiteral("Brimwell Client"), page, nullptr, true));
    auto* preview = new QLabel(page);
    preview->setObjectName(QStringLiteral("Image_ClientScreen"));
    preview->setFixedSize(191, 143);
    // Hovering is forwarded to the controller through eventFilter; the controller picks which
    // picture refresh draws.
    preview->installEventFilter(this);
    auto* prev = button(QStringLiteral("<"), "Button_SkinPrev", page);
    auto* nextSkin = button(QStringLiteral(">"), "Button_SkinNext", page);
    prev->setFixedWidth(28);
    nextSkin->setFixedWidth(28);
    auto* pr = new QHBoxLayout;
    pr->addWidget(prev);
    pr->addWidget(preview);
    pr->addWidget(nextSkin);
    pr->addStretch();
    client->addLayout(pr);
    // The label starts out empty and is filled by refresh from the controller's client
    // description.
    client->addWidget(label(QString(), page, "Label_ClientDesc"));
    auto* expressClient = button(QStringLiteral("Next"), "Button_ExpressClient", page);
    client->addWidget(expressClient);
    // An equal stretch of 1 on both columns splits the width evenly between server and client.
    cols->addLayout(server, 1);
    cols->addLayout(client, 1);
    v->addLayout(cols, 1);
    auto* custom = link(QStringLiteral("Custom Installation"), "Link_CustomInstall", page);
    v->addWidget(custom);
    v->addWidget(label(QStringLiteral("(Standalone POS, DB, Client and Server)"), page));
    auto* uninstall = link(QStringLiteral("Uninstall software"), "Link_Uninstall", page);
    v->addWidget(uninstall);
    connect(express, &QPushButton::clicked, &c_, &WizardController::clickExpressServer);
    connect(expressClient, &QPushButton::clicked, &c_, &WizardController::clickExpressClient);
    connect(prev, &QPushButton::clicked, &c_, &WizardController::clickSkinPrev);
    connect(nextSkin, &QPushButton::clicked, &c_, &WizardController::clickSkinNext);
    connect(custom, &QPushButton::clicked, &c_, &WizardController::clickCustomInstall);
    connect(uninstall, &QPushButton::clicked, &c_, &WizardController::clickUninstallLink);
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(express), static_cast<QAbstractButton*>(expressClient),
                               static_cast<QAbstractButton*>(prev), static_cast<QAbstractButton*>(nextSkin),
                               static_cast<QAbstractButton*>(custom), static_cast<QAbstractButton*>(uninstall)})
        pageButton(b);
    return page;
}

QWidget* WizardForm::buildCustom()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("Tab_ChooseInstall"), &v);
    v->addWidget(label(QStringLiteral("What would you like to install ?"), page, nullptr, true));
    // A null titleName leaves that title label unnamed. Only the database title is given a name,
    // which makes it the only one findChild can reach.
    struct Entry {
        QString title;
        const char* titleName;
        QString text;
        const char* button;
        int page;
    };
    // The rows are shown in this order, which is not the page order, so each row carries its own
    // target page.
    const Entry entries[] = {
        {QStringLiteral("Brimwell Server"), nullptr,
         QStringLiteral("Please install on your main computer. It helps you control computers, consoles, wireless "
                        "Internet access, charge for usage and get realtime reports."),
         "Button_GoInstallCafe", PageServer},
        {QStringLiteral("Brimwell Client"), nullptr, QStringLiteral("Please install on computers you wish to control. "),
         "Button_GoInstallClient", PageClient},
        {QStringLiteral("POS (Point of Sale)"), nullptr,
         QStringLiteral("Standalone POS helps you bill items from other computers. "), "Button_goInstallPOS", PagePos},
        {brand::maker + QStringLiteral(" Database Server"), "Label_SoftwareDB",
         QStringLiteral("Database Server is a required component and it can be installed on the same computer or to "
                        "any computer connected to the Internet. It also helps you to connect multiple locations to "
                        "the same database and share customer accounts."),
         "Button_GoInstallDB", PageDatabase},
    };
    for (const Entry& e : entries) {
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        auto* t = label(e.title, page, e.titleName);
        QFont f = t->font();
        f.setBold(true);
        t->setFont(f);
        texts->addWidget(t);
        texts->addWidget(label(e.text, page));
        row->addLayout(texts, 1);
        auto* b = button(QStringLiteral("Next"), e.button, page);
        row->addWidget(b, 0, Qt::AlignVCenter);
        v->addLayout(row);
        // The target is copied into the lambda because the entries array goes away when this
        // function returns.
        const int target = e.page;
        connect(b, &QPushButton::clicked, &c_, [this, target] { c_.clickGoInstall(target); });
        pageButton(b);
    }
    v->addStretch();
    auto* back = link(QStringLiteral("< Back"), "Label_BackTo1", page);
    v->addWidget(back);
    connect(back, &QPushButton::clicked, &c_, &WizardController::clickBackToChoose);
    pageButton(back);
    return page;
}

QWidget* WizardForm::buildInstallPage(int pageIndex)
{
    // Gives the object names and the folder and log ids for one install page. Here run selects a
    // Run button rather than a Reboot button.
    struct Names {
        const char* page;
        const char* edit;
        const char* change;
        const char* log;
        const char* install;
        const char* second;   ///< Reboot or Run
        bool run;
        const char* uninstall;
        const char* back;
        Folder folder;
        Log logId;
    };
    // The rows follow the page order Server, Database, Client, POS, so a row is chosen by its
    // offset from PageServer. The page index passed in must lie in that range.
    static const Names table[] = {
        {"Tab_InstallServer", "DirectoryEdit", "Button_ChangePath", "Label4", "Button_InstallServer", "Button_Reboot",
         false, "Button_Uninstall2", "LabelBack3", Folder::Cafe, Log::Server},
        {"Tab_InstallDB", "DirectoryEditDB", "Button_ChangePathDB", "Label15", "Button_InstallDBServer",
         "Button_Reboot3", false, "Uninstall_DBServer", "Label16", Folder::Database, Log::Database},
        {"Tab_InstallClient", "DirectoryEditClient", "Button_ChangePathClient", "Label_ClientLog",
         "Button_InstallClient", "Button_RunClient", true, "Button_UninstallClient", "Label40", Folder::Cafe,
         Log::Client},
        {"Tab_InstallPOS", "DirectoryEditPOS", "Button_ChangePathPOS", "Label6", "Button_InstallPOS", "Button_RUNPOS",
         true, "AdvGlowButton5", "Label8", Folder::PointOfSale, Log::Pos},
    };
    const Names& n = table[pageIndex - PageServer];
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QString::fromLatin1(n.page), &v);
    v->addWidget(label(QStringLiteral("Please choose installation path"), page, nullptr, true));
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(label(QStringLiteral("Install path:"), page));
    // The server and client pages both edit Folder::Cafe, so a change stored on one page also
    // shows on the other once setBusy resyncs the edits.
    auto* edit = new QLineEdit(c_.folder(n.folder), page);
    edit->setObjectName(QString::fromLatin1(n.edit));
    pathRow->addWidget(edit, 1);
    auto* change = button(QStringLiteral("Change"), n.change, page);
    pathRow->addWidget(change);
    v->addLayout(pathRow);
    auto* log = logView(page, n.log);
    // The view is kept under the page's log id so refreshLog can find it when that log changes.
    logs_[n.logId] = log;
    const bool client = pageIndex == PageClient;
    const bool withText = pageIndex == PageServer || client;
    // Only the server and client pages start with instructions, and only when their log is still
    // empty, so a log that already has text is left alone.
    if (withText && c_.log(n.logId).isEmpty())
        c_.appendLog(n.logId, QString::fromLatin1(kInstallText[client ? 1 : 0]));
    v->addWidget(log, 1);
    if (client) {
        auto* shell = new QCheckBox(QStringLiteral("Install as Shell (required for Windows 8)"), page);
        shell->setObjectName(QStringLiteral("Check_InstallAsShell"));
        // The shell box starts hidden; refresh shows it and sets its tick from the controller.
        shell->setVisible(false);
        connect(shell, &QCheckBox::clicked, &c_, &WizardController::setShellBoxTicked);
        v->addWidget(shell);
    }
    auto* row = new QHBoxLayout;
    auto* back = link(QStringLiteral("< Back"), n.back, page);
    row->addWidget(back);
    row->addStretch();
    auto* install = button(QStringLiteral("Install"), n.install, page);
    auto* second = button(n.run ? QStringLiteral("Run") : QStringLiteral("Reboot"), n.second, page);
    auto* uninstall = button(QStringLiteral("Uninstall"), n.uninstall, page);
    row->addWidget(install);
    row->addWidget(second);
    row->addWidget(uninstall);
    v->addLayout(row);

    const Folder which = n.folder;
    const Log logId = n.logId;
    // Each keystroke is only checked; the folder value is stored when the
    // edit is left or an install starts, and only as the whole text.
    connect(edit, &QLineEdit::textEdited, this, [this, edit] { showFolderProblem(edit, c_.checkFolder(edit->text())); });
    connect(edit, &QLineEdit::editingFinished, this, [this, which, edit] { editFolder(which, edit); });
    connect(change, &QPushButton::clicked, this, [this, which, edit] { changeFolder(which, edit); });
    // The path is stored and checked before every install. A problem is written to this page's log
    // between carriage returns, which shown turns into line breaks, and no install starts.
    connect(install, &QPushButton::clicked, this, [this, pageIndex, which, edit, logId] {
        const QString problem = editFolder(which, edit);
        if (!problem.isEmpty()) {
            c_.appendLog(logId, QStringLiteral("\r") + problem + QStringLiteral("\r"));
            return;
        }
        c_.clickInstall(pageIndex);
    });
    // Run pages pass their page index to the controller; reboot pages all share the same reboot
    // handler.
    if (n.run)
        connect(second, &QPushButton::clicked, &c_, [this, pageIndex] { c_.clickRun(pageIndex); });
    else
        connect(second, &QPushButton::clicked, &c_, &WizardController::clickReboot);
    // The page's log id tells the controller which log should receive the uninstall output.
    connect(uninstall, &QPushButton::clicked, &c_, [this, logId] { c_.clickUninstall(logId); });
    connect(back, &QPushButton::clicked, &c_, &WizardController::clickBackToCustom);
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(change), static_cast<QAbstractButton*>(install),
                               static_cast<QAbstractButton*>(second), static_cast<QAbstractButton*>(uninstall),
                               static_cast<QAbstractButton*>(back)})
        pageButton(b);
    return page;
}

QWidget* WizardForm::buildFinished()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("Tab_FinishedInstallation"), &v);
    v->addWidget(label(QStringLiteral("Completing installation"), page, nullptr, true));
    v->addWidget(label(QStringLiteral("Installation log"), page));
    auto* log = logView(page, "Label_InstallationDetails");
    // The finished page has no path edit; its log is the shared installation log.
    logs_[Log::Installation] = log;
    v->addWidget(log, 1);
    auto* reboot = button(QStringLiteral("Reboot"), "Button_Reboot2", page);
    addRightAligned(v, reboot);
    connect(reboot, &QPushButton::clicked, &c_, &WizardController::clickReboot);
    pageButton(reboot);
    return page;
}

QWidget* WizardForm::buildUninstall()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("Tab_UninstallDB"), &v);
    v->addWidget(label(QStringLiteral("Uninstall"), page, nullptr, true));
    v->addWidget(label(QStringLiteral("Please choose which software you would like to uninstall"), page));
    const std::pair<QString, const char*> boxes[] = {
        {QStringLiteral("Uninstall ") + brand::displayName, "Check_UninstallHS"},
        {QStringLiteral("Uninstall modules"), "Check_UninstallDHCP"},
        {QStringLiteral("Uninstall ") + brand::maker + QStringLiteral(" Database Server"), "Check_UninstallDB"},
    };
    for (const auto& [text, name] : boxes) {
        auto* box = new QCheckBox(text, page);
        box->setObjectName(QString::fromLatin1(name));
        // All three boxes start ticked. Only the database box is wired to the controller, and its
        // connect comes after setChecked, so this first tick does not write uninstallDatabase.
        box->setChecked(true);
        v->addWidget(box);
        // Registering the boxes means they are disabled with the buttons while a flow runs.
        pageButton(box);
        // The names are compared as C strings because each pair holds a const char* name.
        if (qstrcmp(name, "Check_UninstallDB") == 0)
            connect(box, &QCheckBox::toggled, &c_, [this](bool ticked) { c_.uninstallDatabase = ticked; });
    }
    auto* log = logView(page, "Label_UninstallDetails");
    logs_[Log::Uninstall] = log;
    // The uninstall log is seeded with its heading only while it is empty.
    if (c_.log(Log::Uninstall).isEmpty())
        c_.appendLog(Log::Uninstall, QStringLiteral("Uninstall details:"));
    v->addWidget(log, 1);
    auto* row = new QHBoxLayout;
    auto* back = link(QStringLiteral("< Back"), "Label35", page);
    row->addWidget(back);
    row->addStretch();
    auto* all = button(QStringLiteral("Uninstall"), "Button_UninstallAll", page);
    auto* reboot = button(QStringLiteral("Reboot"), "AdvGlowButton2", page);
    row->addWidget(all);
    row->addWidget(reboot);
    v->addLayout(row);
    connect(back, &QPushButton::clicked, &c_, &WizardController::clickBackToChoose);
    connect(all, &QPushButton::clicked, &c_, [this] { c_.clickUninstall(Log::Uninstall); });
    connect(reboot, &QPushButton::clicked, &c_, &WizardController::clickReboot);
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(back), static_cast<QAbstractButton*>(all),
                               static_cast<QAbstractButton*>(reboot)})
        pageButton(b);
    return page;
}

QWidget* WizardForm::buildPrepare()
{
    QVBoxLayout* v = nullptr;
    auto* page = newPage(QStringLiteral("Tab_UAC"), &v);
    v->addWidget(label(QStringLiteral("Preparing to install"), page, nullptr, true));
    v->addWidget(label(QStringLiteral(">>>> Reboot Required  <<<<"), page, nullptr, true));
    v->addWidget(label(QStringLiteral("Installer has updated your system. To proceed:"), page));
    v->addWidget(label(QStringLiteral("1. Please click the Reboot button"), page));
    v->addWidget(label(QStringLiteral("2. Run Installer again and complete installation"), page));
    v->addStretch();
    auto* reboot = button(QStringLiteral("Reboot"), "AdvGlowButton1", page);
    addRightAligned(v, reboot);
    connect(reboot, &QPushButton::clicked, &c_, &WizardController::clickReboot);
    pageButton(reboot);
    return page;
}

void WizardForm::buildAutologon()
{
    // The panel is a child of the form, not of a page, so it can float over whichever page is
    // showing. An x of 106 puts the 400-pixel-wide box near the middle of the 613-pixel-wide form.
    autologon_ = new QFrame(this);
    autologon_->setObjectName(QStringLiteral("Panel_Autologon"));
    autologon_->setFrameShape(QFrame::Box);
    autologon_->setAutoFillBackground(true);
    autologon_->setGeometry(106, 130, 400, 260);
    auto* v = new QVBoxLayout(autologon_);
    v->addWidget(label(QStringLiteral("Automatic Windows Logon"), autologon_, nullptr, true));
    // No password is asked: the display manager logs the user on without one.
    v->addWidget(label(QStringLiteral("We recommend enabling autologon for the best user experience. Would you like "
                                      "to enable it ?"),
                       autologon_));
    auto* userRow = new QHBoxLayout;
    userRow->addWidget(label(QStringLiteral("Username"), autologon_));
    auto* user = new QLineEdit(autologon_);
    user->setObjectName(QStringLiteral("Edit_AutoUser"));
    userRow->addWidget(user, 1);
    v->addLayout(userRow);
    v->addWidget(label(QString(), autologon_, "Label_AutologonResult"));
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* no = button(QStringLiteral("No"), "Button_AutologonNo", autologon_);
    auto* yes = button(QStringLiteral("Yes"), "Button_AutologonYes", autologon_);
    row->addWidget(no);
    row->addWidget(yes);
    v->addLayout(row);
    // The user name is read when Yes is clicked, so whatever is in the edit at that moment is
    // sent.
    connect(yes, &QPushButton::clicked, this, [this, user] { c_.clickAutologonYes(user->text()); });
    connect(no, &QPushButton::clicked, &c_, &WizardController::clickAutologonNo);
    // The panel stays hidden until refresh sees that the controller wants it shown.
    autologon_->setVisible(false);
}

QString WizardForm::editFolder(Folder which, QLineEdit* edit)
{
    // The controller stores the text and returns a problem message, which is empty when the folder
    // was accepted; the edit is then marked to match.
    const QString problem = c_.editFolder(which, edit->text());
    showFolderProblem(edit, problem);
    return problem;
}

void WizardForm::showFolderProblem(QLineEdit* edit, const QString& problem)
{
    // An empty problem clears both the tooltip and the red text, so a corrected path looks normal
    // again.
    edit->setToolTip(problem);
    edit->setStyleSheet(problem.isEmpty() ? QString() : QStringLiteral("QLineEdit { color: #c01c28; }"));
}

void WizardForm::changeFolder(Folder which, QLineEdit* edit)
{
    // Resetting the edit to the stored value first makes the dialog open at the last accepted
    // folder; any unsaved typing is dropped, even when the dialog is cancelled.
    edit->setText(c_.folder(which));
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Install path"), edit->text());
    // A cancelled dialog returns an empty string, which leaves the stored folder showing.
    if (chosen.isEmpty())
        return;
    // Chosen folders are stored with a trailing slash, so "/opt/x" becomes "/opt/x/", while "/"
    // stays as it is.
    edit->setText(chosen.endsWith(QLatin1Char('/')) ? chosen : chosen + QLatin1Char('/'));
    editFolder(which, edit);
}

// Copies the controller's state into the widgets, finding each one by name. Every lookup is
// checked, so a widget that was not built is skipped.
void WizardForm::refresh()
{
    if (auto* yes = findChild<QCheckBox*>(QStringLiteral("CheckYes")))
        yes->setChecked(c_.checkYes());
    if (auto* no = findChild<QCheckBox*>(QStringLiteral("CheckNo")))
        no->setChecked(c_.checkNo());
    if (auto* preview = findChild<QLabel*>(QStringLiteral("Image_ClientScreen")))
        preview->setPixmap(skinPicture(c_.previewImage()));
    if (auto* desc = findChild<QLabel*>(QStringLiteral("Label_ClientDesc")))
        desc->setText(c_.clientDescription());
    if (auto* shell = findChild<QCheckBox*>(QStringLiteral("Check_InstallAsShell"))) {
        shell->setVisible(c_.shellBoxVisible());
        shell->setChecked(c_.shellBoxTicked());
    }
    if (auto* result = findChild<QLabel*>(QStringLiteral("Label_AutologonResult")))
        result->setText(c_.autologonResult());
    if (autologon_) {
        // Only on the step from hidden to shown are the user name filled in and the panel raised,
        // so typing into an open panel is not overwritten by later refreshes.
        if (c_.autologonPanelVisible() && !autologon_->isVisible()) {
            findChild<QLineEdit*>(QStringLiteral("Edit_AutoUser"))->setText(c_.autologonUser());
            autologon_->raise();
        }
        autologon_->setVisible(c_.autologonPanelVisible());
    }
    // The enabled states are derived here as well, because a state change can alter which buttons
    // the controller allows.
    setBusy(c_.busy());
}

// Logs with no view in logs_ are ignored; a view's whole text is replaced each time from the
// controller's copy.
void WizardForm::refreshLog(Log which)
{
    auto it = logs_.find(which);
    if (it != logs_.end()) {
        it->second->setPlainText(shown(c_.log(which)));
        // The newest lines stay in sight.
        it->second->verticalScrollBar()->setValue(it->second->verticalScrollBar()->maximum());
        // repaint paints at once rather than waiting for the event loop, so log lines show up as a
        // flow writes them.
        it->second->repaint();
    }
}

void WizardForm::setBusy(bool busy)
{
    // While a flow runs the event loop keeps going: every page button is
    // disabled so that no second install starts inside the first.
    for (QAbstractButton* b : pageButtons_)
        b->setEnabled(!busy);
    // The page-specific rules below apply only when idle. They run after the blanket enable, so
    // they can switch particular buttons back off.
    if (busy)
        return;
    // A flow may have set a folder value back to its default (the uninstall does).
    const std::pair<const char*, Folder> edits[] = {{"DirectoryEdit", Folder::Cafe},
                                                    {"DirectoryEditDB", Folder::Database},
                                                    {"DirectoryEditClient", Folder::Cafe},
                                                    {"DirectoryEditPOS", Folder::PointOfSale}};
    // The text is set only when it differs from the stored value, so an edit that already matches
    // keeps its cursor and undo history.
    for (const auto& [name, which] : edits)
        if (auto* edit = findChild<QLineEdit*>(QString::fromLatin1(name)); edit && edit->text() != c_.folder(which))
            edit->setText(c_.folder(which));
    // Each reboot button asks the controller about its own page. The finished, uninstall and
    // prepare pages each have one reboot button, and the server and database pages have one each.
    const std::pair<const char*, int> reboots[] = {{"Button_Reboot", PageServer},   {"Button_Reboot3", PageDatabase},
                                                   {"Button_Reboot2", PageFinished}, {"AdvGlowButton2", PageUninstall},
                                                   {"AdvGlowButton1", PagePrepare}};
    for (const auto& [name, page] : reboots)
        if (QWidget* w = control(name))
            w->setEnabled(c_.rebootEnabled(page));
    if (QWidget* w = control("Button_RunClient"))
        w->setEnabled(c_.runEnabled(PageClient));
    if (QWidget* w = control("Button_RUNPOS"))
        w->setEnabled(c_.runEnabled(PagePos));
    if (QWidget* w = control("ButtonNext"))
        w->setEnabled(c_.nextEnabled());
}

// Receives events only from the preview image and from the top panel, its status label and its
// logo, the widgets that installed this filter.
bool WizardForm::eventFilter(QObject* watched, QEvent* event)
{
    // The preview's hover is handled by the controller, so mouse presses on the preview never
    // start a drag.
    if (watched->objectName() == QLatin1String("Image_ClientScreen")) {
        if (event->type() == QEvent::Enter)
            c_.previewEnter();
        else if (event->type() == QEvent::Leave)
            c_.previewLeave();
    } else if (event->type() == QEvent::MouseButtonPress) {
        // The borderless form is moved by dragging its top panel.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && windowHandle()) {
            windowHandle()->startSystemMove();
            // Returning true consumes the press, so the panel's labels do not also handle it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace installer
