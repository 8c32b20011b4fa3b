#pragma once
// How the back-office window reaches the other programs of its PC: a text to
// a named window, and whether a window exists.

#include <string>
#include <string_view>

namespace kiostar {

class MessageBus {
public:
    virtual ~MessageBus() = default;
    /// Sends @p text to the window @p title; an absent or hung window loses it.
    virtual void send(std::string_view title, std::string_view text) = 0;
    virtual bool windowExists(std::string_view title) = 0;
    /// Sends @p text to @p title; true only when the receiver took it (it
    /// never hands out a message reported otherwise, so resending is safe).
    virtual bool deliver(std::string_view title, std::string_view text)
    {
        send(title, text);
        return true;
    }
};

/// The window-message bus of this desktop session.
class WindowMessageBus : public MessageBus {
public:
    void send(std::string_view title, std::string_view text) override;
    bool windowExists(std::string_view title) override;
    bool deliver(std::string_view title, std::string_view text) override;
};

/// "COMMANDFROMVENDRIKALO" CR LF @p command: a command for "Vantlow".
std::string VantlowCommand(std::string_view command);

} // namespace kiostar
