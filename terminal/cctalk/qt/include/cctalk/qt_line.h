#pragma once
// The ccTalk component's serial line and timers on Qt: QSerialPort for the
// line, QTimer for the timers, a nested event loop for waits. Use them on a
// thread with a running Qt event loop (the GUI thread).

#include "cctalk/line.h"

#include <QObject>
#include <QSerialPort>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

namespace cctalk {

/// The serial line on QSerialPort. Frames are flushed onto the wire as they
/// are written. On the first error while open (a hang-up floods errors) the
/// port is closed and onFailed runs once.
class QtSerialLine : public SerialLine {
public:
    QtSerialLine();
    ~QtSerialLine() override;

    /// The system's serial ports (QSerialPortInfo, full paths), the stable
    /// /dev/serial/by-id names, and the extra ports named in the environment
    /// variable KV_CCTALK_EXTRA_PORTS (colon-separated paths; only character
    /// devices are taken; unset by default; for tests against a pty).
    std::vector<std::string> portNames() const override;
    void open(const std::string& name, TCCTalkBaudRate rate) override;
    void close() override;
    bool isOpen() const override;
    void write(const std::vector<uint8_t>& bytes) override;

private:
    void onError(QSerialPort::SerialPortError error);
    QSerialPort port_;
};

/// Timers on QTimer; delay() runs a nested event loop.
class QtTimerService : public TimerService {
public:
    std::unique_ptr<Timer> createTimer() override;
    void delay(int ms) override;
};

} // namespace cctalk
