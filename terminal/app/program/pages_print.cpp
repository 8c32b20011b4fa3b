// The "Print Setup" page: the printer list beside the automatic printing
// switch that the "WB Setup" page placed there.

#include "kiostar/program/pages.h"

#include "kiostar/tickets/ticket_printing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

namespace kiostar {

// Needs printSetup to already hold the Check_AutomaticallyPrint box and a vertical layout, both
// made by the WBSetupPage constructor, so that one must run first; otherwise this throws
// std::logic_error.
PrintSetupPage::PrintSetupPage(QWidget* printSetup, QObject* parent)
    : QObject(parent)
{
    setObjectName("PrintSetupPage");
    autoPrint_ = printSetup->findChild<QCheckBox*>(QStringLiteral("Check_AutomaticallyPrint"));
    auto* layout = qobject_cast<QVBoxLayout*>(printSetup->layout());
    if (!autoPrint_ || !layout)
        throw std::logic_error("the print page has no Check_AutomaticallyPrint");
    printers_ = new QComboBox(printSetup);
    printers_->setObjectName(QStringLiteral("ComboBox_Printers"));
    printers_->setEditable(false);
    printers_->setMinimumWidth(260);
    printers_->setMaximumWidth(460);
    auto* label = new QLabel(QStringLiteral("&Printer:"), printSetup);
    label->setBuddy(printers_);
    status_ = new QLabel(printSetup);
    status_->setObjectName(QStringLiteral("Label_PrinterStatus"));
    status_->setWordWrap(true);
    auto* form = new QFormLayout;
    form->addRow(label, printers_);
    form->addRow(QString(), status_);
    // Index 1 puts the printer row directly under the automatic printing box, which is item 0 of
    // that layout.
    layout->insertLayout(1, form);

    // attach fills the list through clear, addItems and setCurrentIndex, which can all raise this
    // signal; filling_ keeps those from reaching the printing object as an operator's choice.
    connect(printers_, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_)
            ComboBox_PrintersSelect();
    });
    connect(autoPrint_, &QCheckBox::toggled, this, [this] { Check_AutomaticallyPrintClick(); });
    Check_AutomaticallyPrintClick();
}

void PrintSetupPage::attach(tickets::TicketPrinting* printing)
{
    printing_ = printing;
    filling_ = true;
    printers_->clear();
    if (printing_) {
        printers_->addItems(printing_->printerNames());
        printers_->setCurrentIndex(printing_->selectedIndex());
        if (!printing_->printerListError().isEmpty())
            status_->setText(QStringLiteral("The printer list could not be read: ") + printing_->printerListError());
        else if (printing_->printerNames().isEmpty())
            status_->setText(QStringLiteral("No printer is installed."));
        else
            status_->clear();
    }
    filling_ = false;
    // Hidden while empty, so no blank row takes space.
    status_->setVisible(!status_->text().isEmpty());
    Check_AutomaticallyPrintClick();
}

void PrintSetupPage::ComboBox_PrintersSelect()
{
    // The index is -1 while the list is empty, and that is never forwarded.
    if (printing_ && printers_->currentIndex() >= 0)
        printing_->ComboBox_PrintersSelect(printers_->currentIndex());
}

void PrintSetupPage::Check_AutomaticallyPrintClick()
{
    // isEnabled also turns false when WBSetupPage disables the box, which raises no toggled
    // signal, so the rule is run again from attach.
    printers_->setEnabled(autoPrint_->isChecked() && autoPrint_->isEnabled());
}

} // namespace kiostar
