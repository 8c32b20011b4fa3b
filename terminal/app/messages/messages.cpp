/*
 * Splits received window-message texts into lines and dispatches them by header to a CommandSink.
 * It also builds outgoing command texts and 13-line envelopes and sends them through kv::winmsg
 * with a trailing NUL byte. CopyDataReceiver owns a Qt endpoint whose handler hands each message's
 * data to CopyDataHandler. That handler cuts the data at its first NUL, splits it with SplitLines
 * and calls dispatch, logging and dropping any exception a reaction throws. dispatch erases each
 * matched header line from the shared list, so every later check, the envelope check included,
 * sees the shortened list.
 */
#include "kiostar/messages.h"

#include "kv/log.h"
#include "kv/winmsg_qt.h"

#include <exception>
#include <random>

namespace kiostar {

namespace {

// Folds only ASCII A to Z; every other byte must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool contains(const std::string& line, std::string_view word)
{
    return line.find(word) != std::string::npos;
}

// The commands under each header. Commands compare with the whole line,
// exactly; headers are found anywhere in the first line.
void dispatch(Lines& lines, CommandSink& sink)
{
    // Erases the first line whenever it contains the header, anywhere in the line. It returns true
    // only if a line is left, so lines.front() is safe after a true result.
    auto takeHeader = [&](std::string_view header) {
        if (lines.empty() || !contains(lines.front(), header))
            return false;
        lines.erase(lines.begin());
        return !lines.empty();
    };
    auto value = [&](std::string_view name) { return ValueOf(lines, name); };

    if (takeHeader("COMMANDFROMVANTLOW")) {
        const std::string& command = lines.front();
        if (command == "PAYMENTSETUP|")
            sink.PaymentSetup();
        else if (command == "VANTLOWON|")
            sink.VantlowOn();
        else if (command == "VANTLOWOFF|")
            sink.VantlowOff();
        else if (command == "VKHIDE|")
            sink.VkHide();
        else if (command == "SHOWVENDRIKALOWB|")
            sink.ShowVendrikaloWB();
    }
    if (takeHeader("COMMANDFROMLOGIN")) {
        if (lines.front() == "SHOWPAYSCREEN|")
            sink.ShowSignUp();
    }
    if (takeHeader("COMMANDFROMMENU")) {
        const std::string command = lines.front();
        if (command == "SHOWPAYSCREEN|")
            sink.ShowPaymentFromMenu(value("TITLE"), value("DESCRIPTION"), value("LABEL"), value("LABEL2"),
                                     value("SUBMIT"), value("CANCEL"), value("IP"), value("MAC"), value("USERNAME"));
        else if (command == "SHOWPAYSCREENREFILL|")
            sink.ShowPaymentRefillFromMenu(value("IP"), value("MAC"), value("USERNAME"));
    }
    if (takeHeader("COMMANDFROMCORE")) {
        const std::string command = lines.front();
        if (command == "RELOADGATEWAYS|")
            sink.ReloadGateways();
        else if (command == "CLOSE|")
            sink.Close();
    }
    // The café server's answers: line 13 of an envelope.
    if (lines.size() >= 13) {
        // Index 12 is the thirteenth line, counted after any header erased above. In an envelope
        // from BuildEnvelope, that line is the payload.
        const std::string line13 = lines[12];
        if (contains(line13, "USERNAMEAVAILABLE"))
            sink.ShowPricePlans(lines);
        else if (contains(line13, "USERNAMENOTAVAILABLE"))
            sink.RejectUsername();
        else if (contains(line13, "CCNOTAVAILABLE"))
            sink.RejectCard(value("MESSAGE"));
    }
}

} // namespace

Lines SplitLines(std::string_view text)
{
    Lines lines;
    size_t start = 0;
    // Worked cases: "a\r\nb\n" gives ["a","b"], "a\n\nb" gives ["a","","b"], "\r\r" gives two
    // empty lines, and an empty text gives no lines.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

std::string ValueOf(const Lines& lines, std::string_view name)
{
    for (const std::string& line : lines) {
        // Only the first bar splits the line: "TITLE|a|b" under TITLE yields "a|b". Lines without
        // a bar are skipped.
        size_t bar = line.find('|');
        if (bar != std::string::npos && equalsNoCase(std::string_view(line).substr(0, bar), name))
            return line.substr(bar + 1);
    }
    return {};
}

std::string TerminalCommand(std::string_view command)
{
    return std::string(kTerminalHeader) + "\r\n" + std::string(command);
}

std::string BuildEnvelope(std::string_view payload, std::string_view sender, uint32_t number, std::time_t time)
{
    std::tm local{};
    // localtime_r is the POSIX reentrant form, so no static buffer is shared between threads.
    localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    // The length line is the payload's size in bytes. Every line, the payload included, is ended
    // by CR LF.
    const std::string lines[] = {
        std::to_string(number), stamp, "1", "0", "PutClientIP", std::string(sender), "PutServerIP", "BRWServer",
        std::to_string(payload.size()), "0", "", "1", std::string(payload),
    };
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string BuildEnvelope(std::string_view payload, std::string_view sender)
{
    // Each thread seeds its generator once. The distribution's bounds are inclusive, so numbers
    // run from 0 to 999999998.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> below(0, 999999998);
    return BuildEnvelope(payload, sender, below(random), std::time(nullptr));
}

kv::winmsg::SendResult SendToWindow(std::string_view title, std::string_view text)
{
    std::string data(text);
    // The receiver cuts at the first NUL. A text that itself contains a NUL therefore arrives cut
    // short.
    data.push_back('\0');
    kv::winmsg::SendOptions options;
    options.sender = kTerminalWindow;
    kv::winmsg::SendResult result = kv::winmsg::send(title, data, options);
    // Failures are logged at debug level only, with the window name but not the text.
    if (result != kv::winmsg::SendResult::Delivered)
        kv::log::debug("window message to \"" + std::string(title) + "\": " + kv::winmsg::toString(result));
    return result;
}

kv::winmsg::SendResult SendCommandToServer(std::string_view payload)
{
    return SendToWindow(kCoreWindow, BuildEnvelope(payload, kEnvelopeSenderTerminal));
}

bool WindowExists(std::string_view title)
{
    return kv::winmsg::windowExists(title);
}

void CopyDataHandler(std::string_view data, CommandSink& sink)
{
    try {
        // Without a NUL, find returns npos and substr keeps the whole data.
        Lines lines = SplitLines(data.substr(0, data.find('\0')));
        dispatch(lines, sink);
    } catch (const std::exception& e) {
        // The reaction's own text only: the message body is never logged.
        kv::log::warning(std::string("window message reaction failed: ") + e.what());
    } catch (...) {
        kv::log::warning("window message reaction failed");
    }
}

CopyDataReceiver::CopyDataReceiver(CommandSink& sink, QObject* parent)
    : QObject(parent), sink_(sink), endpoint_(std::make_unique<kv::winmsg::QtEndpoint>())
{
    // The handler captures this. endpoint_ is a member, so it is destroyed together with the
    // receiver.
    endpoint_->setHandler([this](const kv::winmsg::Message& message) { CopyDataHandler(message.data, sink_); });
}

CopyDataReceiver::~CopyDataReceiver() = default;

bool CopyDataReceiver::open(const std::string& name)
{
    bool ok = endpoint_->open(name);
    if (!ok)
        kv::log::error("cannot register window \"" + name + "\": " + endpoint_->error());
    return ok;
}

void CopyDataReceiver::close()
{
    endpoint_->close();
}

const std::string& CopyDataReceiver::error() const
{
    return endpoint_->error();
}

} // namespace kiostar
