/*
 * Adapts QSerialPort and QTimer to the component's SerialLine, Timer and TimerService interfaces.
 * Bytes from readyRead go straight to onReceived, and the first real error while the port is open
 * closes it before onFailed runs. QtTimer keeps its own interval and enabled flag, so repeating
 * the current value does nothing and only a new interval restarts a running timer. delay() runs a
 * nested QEventLoop, so onReceived and onTimer handlers may run inside it.
 */
#include "cctalk/qt_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSerialPortInfo>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>

namespace cctalk {

namespace {

// True only when stat succeeds on the path and it names a character device; stat follows symlinks,
// so a link to a device counts.
bool isCharDevice(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The interval and enabled state are kept here, not read back from the QTimer; every decision
// below is made on these copies.
class QtTimer : public Timer {
public:
    QtTimer()
    {
        // Qt::PreciseTimer asks for millisecond accuracy instead of the coarse timer's few-percent
        // slack.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (onTimer)
                onTimer();
        });
    }
    void setInterval(int ms) override
    {
        // An unchanged interval returns early, so a running timer keeps its current period.
        if (ms == interval_)
            return;
        interval_ = ms;
        timer_.setInterval(ms);
        // start() with no argument restarts a running timer with the interval just set.
        if (enabled_)
            timer_.start();
    }
    int interval() const override { return interval_; }
    void setEnabled(bool on) override
    {
        // Enabling a running timer, or disabling a stopped one, returns here without restarting
        // its period.
        if (on == enabled_)
            return;
        enabled_ = on;
        if (on)
            timer_.start(interval_);
        else
            timer_.stop();
    }
    bool enabled() const override { return enabled_; }

private:
    QTimer timer_;
    int interval_ = 1000;
    bool enabled_ = false;
};

} // namespace

QtSerialLine::QtSerialLine()
{
    QObject::connect(&port_, &QSerialPort::readyRead, [this] {
        // readAll drains everything buffered; an empty read is not passed on.
        const QByteArray data = port_.readAll();
        if (!data.isEmpty() && onReceived)
            onReceived(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    });
    QObject::connect(&port_, &QSerialPort::errorOccurred, [this](QSerialPort::SerialPortError e) { onError(e); });
}

QtSerialLine::~QtSerialLine()
{
    // Signals are cut first so that closing the port here cannot run the lambdas or onError on an
    // object being destroyed.
    port_.disconnect();
    port_.close();
}

std::vector<std::string> QtSerialLine::portNames() const
{
    // Three sources can name one port, so the list is sorted and de-duplicated at the end; a by-id
    // link and its target are different paths and both stay.
    std::vector<std::string> names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    // QDir::System is in the filter so entries that are device files are listed, not only regular
    // files.
    for (const QFileInfo& f : byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        names.push_back(f.absoluteFilePath().toStdString());
    if (const char* extra = std::getenv("KV_CCTALK_EXTRA_PORTS")) {
        std::istringstream in(extra);
        // Empty and relative segments are skipped; for example ":/dev/pts/3:tty" yields only
        // /dev/pts/3, and only if it is a character device.
        for (std::string path; std::getline(in, path, ':');)
            if (!path.empty() && path[0] == '/' && isCharDevice(path))
                names.push_back(path);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void QtSerialLine::open(const std::string& name, TCCTalkBaudRate rate)
{
    // Reopening closes first so the new name and settings apply to a fresh open.
    if (port_.isOpen())
        port_.close();
    port_.setPortName(QString::fromStdString(name));
    port_.setBaudRate(baudRateValue(rate));
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    // The error text is taken before clearError, and the exception carries the port name, as in
    // "/dev/ttyUSB0: <error text>".
    if (!port_.open(QIODevice::ReadWrite)) {
        const std::string message = port_.errorString().toStdString();
        port_.clearError();
        throw EComPort(name + ": " + message);
    }
}

void QtSerialLine::close()
{
    if (port_.isOpen())
        port_.close();
}

bool QtSerialLine::isOpen() const
{
    return port_.isOpen();
}

void QtSerialLine::write(const std::vector<uint8_t>& bytes)
{
    // Writing to a closed port drops the frame without reporting.
    if (!port_.isOpen())
        return;
    // QSerialPort only buffers; flush so the frame leaves now, not when the
    // event loop next runs.
    if (port_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) >= 0
        && port_.isOpen())
        port_.flush();
}

// Errors arriving once the port is closed return early, which is what makes onFailed run once for
// a flood of errors.
void QtSerialLine::onError(QSerialPort::SerialPortError error)
{
    // A pty refuses the modem lines; that is not a failure of the line.
    if (error == QSerialPort::NoError || error == QSerialPort::UnsupportedOperationError
        || error == QSerialPort::TimeoutError || !port_.isOpen())
        return;
    const std::string message = port_.errorString().toStdString();
    port_.close();
    port_.clearError();
    if (onFailed)
        onFailed(message);
}

std::unique_ptr<Timer> QtTimerService::createTimer()
{
    return std::make_unique<QtTimer>();
}

void QtTimerService::delay(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace cctalk
