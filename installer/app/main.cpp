// The installer program.
//   Installer --list-payload    lists the carried items
//   Installer --check-payload   names the catalogue items the payload lacks
//                               and the items whose checksum does not match
//   Installer [-u] [-autoupdate] the wizard
// The wizard leads to the install flows, and it does not open unless the
// payload checks: a program that lost its payload (for example to a
// packaging step) would otherwise write nothing and report success.
// The installer changes machine-wide settings, so it runs as root: started
// by another user it asks for the rights through pkexec once, else it says
// why it cannot go on.

#include "installer/catalogue.h"
#include "kv/program_info.h"
#include "installer/payload.h"

#include "installer/system.h"
#include "installer/flows.h"
#include "installer/uninstall.h"
#include "installer/wizard.h"
#include "wizard_form.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QCoreApplication>
#include <QScreen>
#include <QStandardPaths>

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include <cstdio>

using namespace installer;

namespace {

void printCheck(const PayloadCheck& check, FILE* out)
{
    if (!check.error.isEmpty())
        std::fprintf(out, "payload\t%s\n", qPrintable(check.error));
    for (const CatalogueItem& item : check.missing)
        std::fprintf(out, "missing\t%s\t%s\n", qPrintable(item.item), qPrintable(item.file));
    for (const QString& why : check.damaged)
        std::fprintf(out, "damaged\t%s\n", qPrintable(why));
}

} // namespace

static int runWizard(int argc, char** argv)
{
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    switch (decideRoot(::geteuid(), !pkexec.isEmpty(), pkexecUid != nullptr)) {
    case RootDecision::Proceed:
        break;
    case RootDecision::RelaunchWithPkexec: {
        // pkexec hands no display to its child: pass it on explicitly.
        const QByteArray program = pkexec.toLocal8Bit();
        std::vector<QByteArray> held = {program, QByteArrayLiteral("env")};
        for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(name))
                held.push_back(QByteArray(name) + '=' + value);
        held.push_back(QByteArrayLiteral("/proc/self/exe"));
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0)
            held.back() = QByteArray(self, int(n));
        for (int i = 1; i < argc; ++i)
            held.push_back(QByteArray(argv[i]));
        std::vector<char*> list;
        for (QByteArray& a : held)
            list.push_back(a.data());
        list.push_back(nullptr);
        ::execv(program.constData(), list.data());
        std::fprintf(stderr, "The installer could not ask for administrator rights through pkexec.\n");
        return 4;
    }
    case RootDecision::Refuse:
        std::fprintf(stderr, "The installer changes system settings and must run as root (for example with sudo).\n");
        return 4;
    }

    // Under sudo or pkexec the user's own settings, autostart and menu
    // entries are the invoking user's, not root's.
    actForInvokingUser();
    QApplication app(argc, argv);
    QApplication::setApplicationName(brand::applicationTitle);
    FlowOptions flows;
    flows.settings = readInstallerSettings(QStringLiteral("/etc/korvellin/installer.conf"));
    flows.askPassword = [](const QString& caption, const QString& prompt) {
        return QInputDialog::getText(nullptr, caption, prompt, QLineEdit::Password);
    };
    setMessageHandler([](const QString& text) { QMessageBox::information(nullptr, brand::applicationTitle, text); });
    setQuestionHandler([](const QString& text) {
        return QMessageBox::question(nullptr, brand::applicationTitle, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    });
    WizardController controller(std::make_shared<InstallerFlows>(std::move(flows)));
    controller.start({app.arguments().mid(1), QCoreApplication::applicationFilePath(), QString()});
    WizardForm form(controller);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    form.show();
    return app.exec();
}

const char kUsage[] =
    "usage: Installer [-u] [-autoupdate]   the installation wizard (as root)\n"
    "       Installer --list-payload        lists the carried items\n"
    "       Installer --check-payload       names the catalogue items the payload lacks\n"
    "                                       and the items whose checksum does not match\n"
    "       Installer --help | --version\n";

int main(int argc, char** argv)
{
    // Before anything else: no display, no wizard, no settings touched.
    if (kv::answeredHelpOrVersion(argc, argv, "Installer", kUsage))
        return 0;
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args != QStringList{QStringLiteral("--list-payload")} && args != QStringList{QStringLiteral("--check-payload")}) {
        const PayloadCheck check = checkPayload(*Payload::self());
        if (!check.ok()) {
            std::fprintf(stderr, "The installer's payload is damaged or incomplete; nothing is installed.\n");
            printCheck(check, stderr);
            return 3;
        }
        return runWizard(argc, argv);
    }
    QCoreApplication app(argc, argv);
    auto payload = Payload::self();
    if (args == QStringList{QStringLiteral("--list-payload")}) {
        if (!payload->error().isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(payload->error()));
        for (const PayloadItem& item : payload->items())
            std::printf("%s\t%s\t%u\t%llu\t%s\n", qPrintable(item.name), qPrintable(item.type), item.language,
                        static_cast<unsigned long long>(item.size), item.sha256.toHex().constData());
        std::printf("%zu items\n", payload->items().size());
        return payload->error().isEmpty() ? 0 : 1;
    }
    const PayloadCheck check = checkPayload(*payload);
    if (args == QStringList{QStringLiteral("--check-payload")}) {
        printCheck(check, stdout);
        std::printf("%zu of %zu catalogue items present, %lld damaged\n",
                    catalogueItems().size() - check.missing.size(), catalogueItems().size(),
                    static_cast<long long>(check.damaged.size()));
        return check.ok() ? 0 : 1;
    }
    return 2;
}
