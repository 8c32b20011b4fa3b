// Kiostar.exe: the self-service payment terminal.

#include "kiostar/browser/pay_wb.h"
#include "kiostar/messages.h"
#include "kiostar/program/bus.h"
#include "kiostar/program/command_line.h"
#include "kiostar/program/commands.h"
#include "kiostar/program/pin_console.h"
#include "kiostar/program/program_parts.h"
#include "kiostar/program/program_folder.h"
#include "kiostar/program/vendrikalo.h"
#include "kiostar/single_instance.h"

#include "kv/log.h"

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

/// A second start: asks the instance that holds the program file's name to
/// come forward. It may still be starting or busy, so the request waits a few
/// seconds for its answer; a holder that ended meanwhile leaves the name free
/// and this start becomes the terminal (true).
bool handOverToRunningInstance(kiostar::SingleInstance& guard)
{
    using Ask = kiostar::SingleInstance::AskResult;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const Ask result = guard.askToComeForward(std::chrono::milliseconds(1000));
        switch (result) {
        case Ask::Accepted:
            kv::log::info("Another instance runs from this program file: it was asked to come forward");
            return false;
        case Ask::Refused:
            kv::log::warning("Another instance runs from this program file and refused the request to come forward");
            return false;
        case Ask::OtherAccount:
            kv::log::warning("Another instance runs from this program file under another account: "
                             "it was not asked to come forward");
            return false;
        case Ask::NoInstance:
            if (guard.acquire())
                return true;
            break;
        case Ask::NoAnswer:
            break;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            kv::log::warning("Another instance runs from this program file and did not take the request to come forward");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv)
{
    kv::log::setTag("Kiostar");
    if (const std::string answer = kiostar::InformationalAnswer(argc, argv); !answer.empty()) {
        std::fputs(answer.c_str(), stdout);
        return 0;
    }
    const QString programPath = kiostar::RunningProgramPath();
    if (kiostar::AsksToSetOperatorPin(argc, argv)) {
        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const QString folder =
            kiostar::ResolveProgramFolder(arguments, qEnvironmentVariable("KIOSTAR_PROGRAM_FOLDER"), programPath);
        return kiostar::SetOperatorPinAtConsole(folder, folder + QStringLiteral("Data/OperatorPin"));
    }

    // One terminal per program file: a second start asks the first to come
    // forward and ends without creating anything.
    kiostar::SingleInstance guard(programPath.toStdString());
    if (!guard.acquire()) {
        if (!guard.error().empty()) {
            std::fprintf(stderr, "Kiostar: %s\n", guard.error().c_str());
            return kiostar::kExitStartFailed;
        }
        if (!handOverToRunningInstance(guard))
            return 0;
    }
    if (const std::string problem = kiostar::DisplayProblem(kiostar::ChosenPlatform(argc, argv)); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return kiostar::kExitNoDisplay;
    }

    // Before anything is announced: as root the engine would die later,
    // after "STATUS|ACTIVE" went out and the acceptors opened.
    if (const std::string problem = kiostar::SandboxProblem(argc, argv, ::geteuid()); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return kiostar::kExitRootSandbox;
    }

    kiostar::PrepareBrowserEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vendri Kalo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vendri Kalo"));
    QApplication::setApplicationVersion(QString::fromLatin1(kiostar::TerminalVersion()));
    app.setQuitOnLastWindowClosed(false);

    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    const QString folder =
        kiostar::ResolveProgramFolder(arguments, qEnvironmentVariable("KIOSTAR_PROGRAM_FOLDER"), programPath);

    kiostar::ProgramParts parts;
    kiostar::WindowMessageBus bus;
    parts.setBus(&bus);
    kiostar::TFVendrikalo form(parts, bus);
    if (!form.FormCreate(folder))
        return kiostar::kExitStartFailed;
    kiostar::WireOperatorPath(parts, form);
    parts.CreateBrowserWindow();
    parts.CreateWizardWindow();

    kiostar::FormCommands commands(form, parts.wizardCommands());
    kiostar::CopyDataReceiver receiver(commands);
    if (!receiver.open())
        kv::log::warning("Cannot receive window messages: " + receiver.error());
    // Second starts call on the guard's socket; it answers only this
    // account's (or root's) programs, and only their activation requests count.
    QSocketNotifier secondStarts(guard.listenFd(), QSocketNotifier::Read);
    QObject::connect(&secondStarts, &QSocketNotifier::activated, &form, [&guard, &form] {
        switch (guard.takeRequest()) {
        case kiostar::SingleInstance::Request::Activate:
            form.ActivateFromSecondStart();
            break;
        case kiostar::SingleInstance::Request::Ignored:
            kv::log::warning("Ignored a call on the single-instance socket that is not an activation request");
            break;
        case kiostar::SingleInstance::Request::None:
            break;
        }
    });
    installTerminationHandler(form);

    form.StartVendrikalo();
    kv::log::info("Running from " + folder.toStdString());
    app.exec();
    form.FormDestroy();
    return 0;
}
