// Kiostar.exe: the self-service payment terminal.

#include "kiostar/messages.h"
#include "kiostar/program/bus.h"
#include "kiostar/program/commands.h"
#include "kiostar/program/program_parts.h"
#include "kiostar/program/program_folder.h"
#include "kiostar/program/vendrikalo.h"
#include "kiostar/single_instance.h"

#include "kv/log.h"
#include "kv/winmsg.h"
#include "kv/winmsg_qt.h"

#include <QApplication>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

/// SIGTERM and SIGINT close the terminal the orderly way (polling off,
/// "VENDRIKALOFF|"), through the event loop.
void installTerminationHandler(kiostar::TFVendrikalo& form)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        kv::log::info("Termination requested");
        form.FormClose();
    });
    struct sigaction sa = {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    kv::log::setTag("Kiostar");
    const QString programPath = kiostar::RunningProgramPath();

    // One terminal per program file: a second start asks the first to come
    // forward and ends without creating anything.
    kiostar::SingleInstance guard(programPath.toStdString());
    if (!guard.acquire()) {
        if (!guard.error().empty()) {
            std::fprintf(stderr, "Kiostar: %s\n", guard.error().c_str());
            return 1;
        }
        // The first instance may still be starting (its endpoint not open
        // yet) or busy: the request is not one of the companion programs'
        // messages with their 100 ms limit, so give it a few seconds.
        kv::winmsg::SendOptions options;
        options.sender = "Kiostar";
        options.timeout = std::chrono::milliseconds(1000);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        kv::winmsg::SendResult result;
        for (;;) {
            result = kv::winmsg::send(guard.endpointName(), kiostar::SingleInstance::kActivateRequest, options);
            if (result == kv::winmsg::SendResult::Delivered || result == kv::winmsg::SendResult::PeerRejected
                || std::chrono::steady_clock::now() >= giveUp)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (result == kv::winmsg::SendResult::Delivered)
            kv::log::info("Another instance runs from this program file: it was asked to come forward");
        else
            kv::log::warning("Another instance runs from this program file and did not take the request to come forward");
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vendri Kalo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vendri Kalo"));
    app.setQuitOnLastWindowClosed(false);

    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    const QString folder =
        kiostar::ResolveProgramFolder(arguments, qEnvironmentVariable("KIOSTAR_PROGRAM_FOLDER"), programPath);

    kiostar::ProgramParts parts;
    kiostar::WindowMessageBus bus;
    kiostar::TFVendrikalo form(parts, bus);
    if (!form.FormCreate(folder))
        return 1;
    parts.CreateBrowserWindow();
    parts.CreateWizardWindow();

    kiostar::FormCommands commands(form);
    kiostar::CopyDataReceiver receiver(commands);
    if (!receiver.open())
        kv::log::warning("Cannot receive window messages: " + receiver.error());
    kv::winmsg::QtEndpoint activation;
    // The endpoint accepts only this user's programs (the message layer checks
    // the peer's uid); of those, only a second start's request counts.
    activation.setHandler([&form](const kv::winmsg::Message& message) {
        if (message.data == kiostar::SingleInstance::kActivateRequest)
            form.ActivateFromSecondStart();
        else
            kv::log::warning("Ignored a message that is not an activation request on the activation endpoint");
    });
    if (!activation.open(guard.endpointName()))
        kv::log::warning("Cannot listen for second starts: " + activation.error());
    installTerminationHandler(form);

    form.StartVendrikalo();
    kv::log::info("Running from " + folder.toStdString());
    app.exec();
    form.FormDestroy();
    return 0;
}
