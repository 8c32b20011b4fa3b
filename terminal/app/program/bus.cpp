/*
 * Thin adapters that pass terminal commands and window-addressed messages to shared messaging
 * helpers; deliver reports success only for a Delivered result, while send ignores the result.
 */
#include "kiostar/program/bus.h"

#include "kiostar/messages.h"

namespace kiostar {

std::string VantlowCommand(std::string_view command)
{
    return TerminalCommand(command);
}

void WindowMessageBus::send(std::string_view title, std::string_view text)
{
    SendToWindow(title, text);
}

bool WindowMessageBus::deliver(std::string_view title, std::string_view text)
{
    return SendToWindow(title, text) == kv::winmsg::SendResult::Delivered;
}

bool WindowMessageBus::windowExists(std::string_view title)
{
    return WindowExists(title);
}

} // namespace kiostar
