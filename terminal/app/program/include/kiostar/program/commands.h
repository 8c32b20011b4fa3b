#pragma once
// Routes the companion programs' commands to the back-office window; the
// wizard's and gateways' commands go on to the part that serves them.

#include "kiostar/messages.h"

namespace kiostar {

class TFVendrikalo;

class FormCommands : public CommandSink {
public:
    /// @p others: the sink of the wizard and gateway commands (may be null).
    FormCommands(TFVendrikalo& form, CommandSink* others = nullptr)
        : form_(form)
        , others_(others)
    {
    }

    void PaymentSetup() override;
    void VantlowOn() override;
    void VantlowOff() override;
    void VkHide() override;
    void ShowVendrikaloWB() override;
    void Close() override;

    void ShowSignUp() override;
    void ShowPaymentFromMenu(const std::string& title, const std::string& description, const std::string& label,
                             const std::string& label2, const std::string& submit, const std::string& cancel,
                             const std::string& ip, const std::string& mac, const std::string& username) override;
    void ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac, const std::string& username) override;
    void ReloadGateways() override;
    void ShowPricePlans(const Lines& reply) override;
    void RejectUsername() override;
    void RejectCard(const std::string& message) override;

private:
    TFVendrikalo& form_;
    CommandSink* others_;
};

} // namespace kiostar
