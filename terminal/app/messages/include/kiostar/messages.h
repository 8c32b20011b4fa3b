#pragma once
// The terminal's window messages with the programs that share its PC: the
// lockdown-terminal program ("Vantlow") and the café programs ("BRWCore",
// "BRWLogin", "BRWMenu"). Texts are lines separated by CR LF; a command of
// the terminal is the header "COMMANDFROMVENDRIKALO" and one command line;
// requests for the café server travel in a 13-line envelope through
// "BRWCore". Incoming texts are dispatched to a CommandSink.

#include "kv/winmsg.h"

#include <QObject>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::winmsg {
class QtEndpoint;
}

namespace kiostar {

/// The terminal's own window name: the back-office window's class name (its
/// caption changes to report errors, so it cannot serve as the name).
inline constexpr char kTerminalWindow[] = "TFVendrikalo";
inline constexpr char kVantlowWindow[] = "Vantlow";
inline constexpr char kCoreWindow[] = "BRWCore";
inline constexpr char kLoginWindow[] = "BRWLogin";
inline constexpr char kMenuWindow[] = "BRWMenu";

/// Header of every command the terminal sends to "Vantlow".
inline constexpr char kTerminalHeader[] = "COMMANDFROMVENDRIKALO";
/// Sender line of the envelopes the terminal builds itself.
inline constexpr char kEnvelopeSenderTerminal[] = "Kiostar";
/// Sender line of the wizard's login and refill envelopes.
inline constexpr char kEnvelopeSenderLogin[] = "BRWLogin";

using Lines = std::vector<std::string>;

/// Splits a text into lines at CR LF, LF or CR. A final line break ends the
/// last line and adds no empty one; inner empty lines are kept.
Lines SplitLines(std::string_view text);

/// The value named @p name: from the first line whose part before the first
/// bar equals the name regardless of case, everything after that bar (bars
/// included). Empty when no line has the name.
std::string ValueOf(const Lines& lines, std::string_view name);

/// "COMMANDFROMVENDRIKALO" CR LF @p command: a command text for "Vantlow".
std::string TerminalCommand(std::string_view command);

/// The 13-line envelope around @p payload, every line ended by CR LF:
/// @p number, @p time as "yyyy-mm-dd hh:nn:ss" (local time), "1", "0",
/// "PutClientIP", @p sender, "PutServerIP", "BRWServer", the payload's length,
/// "0", an empty line, "1", then the payload.
std::string BuildEnvelope(std::string_view payload, std::string_view sender, uint32_t number, std::time_t time);
/// The same with a fresh random number below 999999999 and the current time.
std::string BuildEnvelope(std::string_view payload, std::string_view sender);

/// Sends @p text (followed by one NUL byte) to the window @p title, waiting at
/// most 100 ms for its receipt. An absent, hung or refusing window loses the
/// text; the result says which, for callers that keep what was not delivered.
kv::winmsg::SendResult SendToWindow(std::string_view title, std::string_view text);

/// Wraps @p payload in an envelope from "Kiostar" and sends it to "BRWCore".
kv::winmsg::SendResult SendCommandToServer(std::string_view payload);

/// True when a window (endpoint) with exactly this name exists.
bool WindowExists(std::string_view title);

/// The reactions to incoming messages. Every operation does nothing by
/// default; the terminal's parts override what they serve. An exception
/// thrown here ends the handling of that message and is dropped.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    // From "Vantlow" (header COMMANDFROMVANTLOW).
    virtual void PaymentSetup() {}
    virtual void VantlowOn() {}
    virtual void VantlowOff() {}
    virtual void VkHide() {}
    virtual void ShowVendrikaloWB() {}
    // From "BRWLogin" (COMMANDFROMLOGIN) and "BRWMenu" (COMMANDFROMMENU).
    virtual void ShowSignUp() {}
    virtual void ShowPaymentFromMenu(const std::string& /*title*/, const std::string& /*description*/,
                                     const std::string& /*label*/, const std::string& /*label2*/,
                                     const std::string& /*submit*/, const std::string& /*cancel*/,
                                     const std::string& /*ip*/, const std::string& /*mac*/,
                                     const std::string& /*username*/)
    {
    }
    virtual void ShowPaymentRefillFromMenu(const std::string& /*ip*/, const std::string& /*mac*/,
                                           const std::string& /*username*/)
    {
    }
    // From "BRWCore" (COMMANDFROMCORE).
    virtual void ReloadGateways() {}
    virtual void Close() {}
    // The café server's answers in envelopes; @p reply is the whole text.
    virtual void ShowPricePlans(const Lines& /*reply*/) {}
    virtual void RejectUsername() {}
    virtual void RejectCard(const std::string& /*message*/) {}
};

/// Handles one received text: reads it up to its first NUL byte and carries
/// out the reaction of the command it holds. Unknown commands, headers
/// without a command and texts without a header do nothing. Never throws.
void CopyDataHandler(std::string_view data, CommandSink& sink);

/// The terminal's window: receives on the Qt event loop and dispatches every
/// message to the sink. A reaction that waits (Delay) keeps receiving.
class CopyDataReceiver : public QObject {
    Q_OBJECT
public:
    explicit CopyDataReceiver(CommandSink& sink, QObject* parent = nullptr);
    ~CopyDataReceiver() override;

    /// Registers the window @p name (the terminal's own by default).
    bool open(const std::string& name = kTerminalWindow);
    void close();
    const std::string& error() const;

private:
    CommandSink& sink_;
    std::unique_ptr<kv::winmsg::QtEndpoint> endpoint_;
};

} // namespace kiostar
