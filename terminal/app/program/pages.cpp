// The settings pages placed on the back-office window's tabs, and the notice
// of a configuration problem above them.

#include "kiostar/program/pages.h"

#include "kiostar/program/credit_cards_page.h"
#include "kiostar/program/parts.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace kiostar {

namespace {

// Builds the back-office window's settings pages on tabs found by object name, plus a
// configuration notice above them. BackOfficePages creates every page in its constructor. attach()
// then hands each page its part from TerminalParts and shows the notice only when a problem is
// reported.
template <typename W>
W* child(QWidget* form, const char* name)
{
    // A missing widget throws logic_error with its name, so a renamed tab fails here during
    // construction.
    W* w = form->findChild<W*>(QString::fromLatin1(name));
    if (!w)
        throw std::logic_error(std::string("the back-office window has no ") + name);
    return w;
}

} // namespace

BackOfficePages::BackOfficePages(QWidget* form)
    : QObject(form)
{
    setObjectName("BackOfficePages");
    // Above the tabs, seen whichever page is open; hidden while there is
    // nothing to say.
    notice_ = new QLabel(form);
    notice_->setObjectName("Label_ConfigurationProblem");
    notice_->setWordWrap(true);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_->setStyleSheet(QStringLiteral(
        "background: #fff3cd; color: #5c3c00; border: 1px solid #d8a200; border-radius: 4px; padding: 6px;"));
    notice_->setVisible(false);
    // Requires the window's layout to be a QVBoxLayout. Index 0 places the notice above every
    // other child.
    static_cast<QVBoxLayout*>(form->layout())->insertWidget(0, notice_);

    // The print tab is given both to this page and to PrintSetupPage below.
    wbSetup_ = new WBSetupPage(child<QTabWidget>(form, "Page_WBSetup"), child<QWidget>(form, "Tab_TimeandPrice"),
                               child<QWidget>(form, "Tab_PrintSetup"), this);
    database_ = new DatabasePage(child<QWidget>(form, "Tab_Database"), this);
    acceptors_ = new AcceptorsPage(child<QWidget>(form, "Tab_Acceptors"), this);
    creditCards_ = new CreditCardsPage(child<QWidget>(form, "Tab_CC"), form, this);
    printSetup_ = new PrintSetupPage(child<QWidget>(form, "Tab_PrintSetup"), this);
}

void BackOfficePages::attach(TerminalParts& parts)
{
    wbSetup_->attach(parts.Settings());
    database_->attach(parts.Session());
    acceptors_->attach(parts.Acceptors());
    creditCards_->attach(parts.Gateways());
    creditCards_->attachCharger(parts.Charger());
    printSetup_->attach(parts.Tickets());
    // The text is set even when the problem is empty. Only the visibility shows whether there is
    // one.
    const QString problem = parts.ConfigurationProblem();
    notice_->setText(QStringLiteral("Configuration problem: ") + problem +
                     QStringLiteral(".\nCheck the settings on the pages below and save them."));
    notice_->setVisible(!problem.isEmpty());
}

} // namespace kiostar
