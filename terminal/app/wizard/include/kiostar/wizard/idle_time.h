#pragma once
// How long the user of the display has not touched keyboard or mouse, from
// the X screen-saver extension. The wizard's idle cancel reads it every
// second.

#include <cstdint>
#include <memory>
#include <string>

namespace kiostar::wizard {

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
