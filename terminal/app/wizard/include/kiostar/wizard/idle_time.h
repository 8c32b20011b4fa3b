#pragma once
// The wizard's ties to the X display: how long the user has not touched
// keyboard or mouse (the X screen-saver extension; the idle cancel reads it
// every second), and the window's absence from the task bar.

#include <cstdint>
#include <memory>
#include <string>

class QWidget;

namespace kiostar::wizard {

/// Asks the window manager to keep @p window off the task bar and the pager
/// (before it is first shown). Does nothing off X11.
void KeepOffTaskBar(QWidget* window);

class X11IdleTime {
public:
    /// @p display: the X display to ask; empty means $DISPLAY.
    explicit X11IdleTime(std::string display = {});
    ~X11IdleTime();
    X11IdleTime(const X11IdleTime&) = delete;
    X11IdleTime& operator=(const X11IdleTime&) = delete;

    /// Whole seconds since the last input; 0 when the display or its
    /// screen-saver extension cannot be asked (nothing is then cancelled).
    uint32_t GetIdleSeconds();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kiostar::wizard
