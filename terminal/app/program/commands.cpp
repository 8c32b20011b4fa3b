/*
 * FormCommands passes each command on to one of two receivers. Form actions go to form_ directly,
 * and Close becomes its CloseCommand. Sign-up, payment, price-plan and rejection calls go to
 * others_ only when it is set, and are dropped silently otherwise.
 */
#include "kiostar/program/commands.h"

#include "kiostar/program/vendrikalo.h"

namespace kiostar {

void FormCommands::PaymentSetup() { form_.PaymentSetup(); }
void FormCommands::VantlowOn() { form_.VantlowOn(); }
void FormCommands::VantlowOff() { form_.VantlowOff(); }
void FormCommands::VkHide() { form_.VkHide(); }
void FormCommands::ShowVendrikaloWB() { form_.ShowVendrikaloWB(); }
void FormCommands::Close() { form_.CloseCommand(); }

// A null others_ makes this and every other view call a no-op, not an error.
void FormCommands::ShowSignUp()
{
    if (others_)
        others_->ShowSignUp();
}

// All nine strings are passed through unchanged and in the same order, so the receiver's parameter
// order must match.
void FormCommands::ShowPaymentFromMenu(const std::string& title, const std::string& description,
                                       const std::string& label, const std::string& label2,
                                       const std::string& submit, const std::string& cancel, const std::string& ip,
                                       const std::string& mac, const std::string& username)
{
    if (others_)
        others_->ShowPaymentFromMenu(title, description, label, label2, submit, cancel, ip, mac, username);
}

void FormCommands::ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac,
                                             const std::string& username)
{
    if (others_)
        others_->ShowPaymentRefillFromMenu(ip, mac, username);
}

void FormCommands::ReloadGateways()
{
    // Unlike the view calls, this needs no check, because form_ is used directly.
    form_.ReloadGateways();
}

void FormCommands::ShowPricePlans(const Lines& reply)
{
    if (others_)
        others_->ShowPricePlans(reply);
}

void FormCommands::RejectUsername()
{
    if (others_)
        others_->RejectUsername();
}

void FormCommands::RejectCard(const std::string& message)
{
    if (others_)
        others_->RejectCard(message);
}

} // namespace kiostar
