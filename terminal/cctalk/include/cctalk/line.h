#pragma once
// The two things the ccTalk component needs from its surroundings: a serial
// line and timers. Production plugs in QSerialPort and QTimer (cctalk_qt);
// tests plug in a fake line and timers on a virtual clock.
//
// Everything here is called and calls back on one thread (the owner's).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cctalk {

/// Serial line rates, in the order the component and its settings number
/// them (the ordinal is what configurations store).
enum TCCTalkBaudRate : uint8_t {
    br_Custom, br_110, br_300, br_600, br_1200, br_2400, br_4800, br_9600,
    br_14400, br_19200, br_38400, br_56000, br_57600, br_115200, br_128000, br_256000
};

/// Bits per second of a rate. br_Custom stands for 9600, the line's default.
int baudRateValue(TCCTalkBaudRate rate);

/// A serial port error (missing port, port in use, write failure, hang-up).
/// Owns its message.
class EComPort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A serial line: 8 data bits, one stop bit, no parity, no flow control.
class SerialLine {
public:
    virtual ~SerialLine() = default;

    /// Names of the serial ports this system lists (full device paths).
    virtual std::vector<std::string> portNames() const = 0;
    /// Opens @p name at @p rate. Throws EComPort when the port is missing,
    /// in use or refuses the settings.
    virtual void open(const std::string& name, TCCTalkBaudRate rate) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    /// Sends one frame in one piece and pushes it onto the wire at once.
    /// A failure closes the line and is reported through onFailed.
    virtual void write(const std::vector<uint8_t>& bytes) = 0;

    /// Bytes received, in order, on the owner's thread.
    std::function<void(const uint8_t* data, std::size_t size)> onReceived;
    /// The line failed while open (hang-up, read or write error). The line
    /// is already closed when this runs, and it runs once per failure.
    std::function<void(const std::string& message)> onFailed;
};

/// A repeating timer with the semantics the component's handlers were
/// written for: enabling an enabled timer, or giving it the interval it
/// already has, does not restart its period; a different interval while
/// enabled restarts it with the new period.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void setInterval(int ms) = 0;
    virtual int interval() const = 0;
    virtual void setEnabled(bool on) = 0;
    virtual bool enabled() const = 0;
    /// Run on every expiry while enabled.
    std::function<void()> onTimer;
};

/// Makes timers and waits while processing events.
class TimerService {
public:
    virtual ~TimerService() = default;
    virtual std::unique_ptr<Timer> createTimer() = 0;
    /// Waits @p ms while received bytes and timer ticks go on being handled
    /// (handlers may run inside this call).
    virtual void delay(int ms) = 0;
};

} // namespace cctalk
