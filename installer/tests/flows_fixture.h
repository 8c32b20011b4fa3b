#pragma once
// A temporary root for the install flows: the registry store, the root
// prefix, the invoking user's menu and autostart folders, the built
// Installer's payload, a recording firewall and the stand-in programs' log.

#include "installer/flows.h"
#include "installer/system.h"
#include "installer/wizard.h"

#include "kv/atomic_file.h"
#include "kv/registry.h"
#include "kv/test/support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <vector>

namespace flowtest {

using namespace installer;

/// The network namespace the test program started in: the machine's.
inline const std::string startNetwork = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
}();

/// True when this process runs in a network namespace other than the one
/// it started in.
inline bool separateNetwork()
{
    std::error_code ec;
    const std::string mine = std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
    return !mine.empty() && !startNetwork.empty() && mine != startNetwork;
}

/// The server install prepares the network cards of its namespace for the
/// gateway with the real set-up tool: a test that runs it first moves this
/// process into a network namespace of its own holding one veth pair
/// (card0, lan0), so the machine's own cards are never touched.
inline void ownNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        KV_SERVICE_UNAVAILABLE(std::string("no network namespace of the test's own: ") + std::strerror(errno));
    const std::string ip = kv::test::findProgram("ip");
    std::string out;
    if (ip.empty() || kv::test::runCommand({ip, "link", "set", "lo", "up"}, &out) != 0 ||
        kv::test::runCommand({ip, "link", "add", "card0", "type", "veth", "peer", "name", "lan0"}, &out) != 0 ||
        kv::test::runCommand({ip, "addr", "add", "10.77.0.1/24", "dev", "card0"}, &out) != 0 ||
        kv::test::runCommand({ip, "link", "set", "card0", "up"}, &out) != 0 ||
        kv::test::runCommand({ip, "link", "set", "lan0", "up"}, &out) != 0)
        KV_SERVICE_UNAVAILABLE("cannot make the test's cards: " + out);
}

/// The built Installer's payload with the database server's launcher and
/// schema tool replaced by the stand-in program, made once per test program.
inline std::shared_ptr<const Payload> standinPayload()
{
    static kv::test::TempDir dir("kv-standin-payload");
    static const std::shared_ptr<const Payload> payload = [] {
        const QString bin = QString::fromStdString(kv::test::binDir());
        const QString copy = QString::fromStdString(dir.file("Installer"));
        QFile::copy(bin + QStringLiteral("/Installer"), copy);
        std::vector<PackItem> items;
        QString error;
        for (const char* list : {"standins.list", "deliverables.list", "certificates.list"})
            readPackList(QStringLiteral(KV_PAYLOAD_DIR "/") + QLatin1String(list), items, &error);
        for (PackItem& item : items)
            if (item.name == QLatin1String("FILE28") || item.name == QLatin1String("FILE29"))
                item.sourcePath = bin + QStringLiteral("/kv-standin");
        error = packPayload(copy, items, QStringLiteral(KV_OBJCOPY));
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return Payload::open(copy);
    }();
    return payload;
}

/// Records what is authorised; can be told to refuse.
struct RecordingFirewall : Firewall {
    QStringList authorised;
    QStringList added;
    bool refuse = false;
    bool isAuthorised(const QString& program) override { return authorised.contains(program); }
    void add(const QString& program, const QString& name) override
    {
        if (refuse)
            throw std::runtime_error("refused");
        authorised << program;
        added << program + u'|' + name;
    }
    bool remove(const QString& program) override
    {
        authorised.removeAll(program);
        return true;
    }
};

class FlowTest : public ::testing::Test {
public:
    kv::test::TempDir dir{"kv-flows"};
    QString root = QString::fromStdString(dir.path());
    std::shared_ptr<RecordingFirewall> firewall = std::make_shared<RecordingFirewall>();
    std::shared_ptr<InstallerFlows> flows;
    std::unique_ptr<WizardController> wizard;
    FlowOptions options;
    QStringList started;   ///< programs started detached

    void SetUp() override
    {
        ownNetwork();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(separateNetwork()) << "the flows would prepare this machine's own cards";
        ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
        ::setenv("KV_INSTALLER_WINDOWS", "linux", 1);
        ::setenv("KV_STANDIN_LOG", dir.file("standin.log").c_str(), 1);
        RootPaths paths;
        paths.root = root;
        setRootPaths(paths);
        QDir(root).mkpath(QStringLiteral("opt"));
        // systemd's unit folder, as a machine running systemd has it.
        QDir(root).mkpath(QStringLiteral("etc/systemd/system/multi-user.target.wants"));
        const auto payload = Payload::open(QString::fromStdString(kv::test::binDir() + "/Installer"));
        ASSERT_TRUE(payload->error().isEmpty()) << payload->error().toStdString();
        options.payload = payload;
        options.firewall = firewall;
        options.programsDir = root + QStringLiteral("/home/kiosk/.local/share/applications");
        options.autostartDir = root + QStringLiteral("/home/kiosk/.config/autostart");
        options.clientPauseMs = 0;
        setMessageHandler([this](const QString& text) { messages << text; });
    }
    /// The database-server install starts the real launcher it carries
    /// (PostgreSQL run by its own account, which must reach the data folder
    /// below the root); TearDown stops it.
    void useRealDatabaseServer()
    {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ::setenv("KV_SECRETBOX_KEY", dir.file("secretbox.key").c_str(), 1);
        options.databaseWaitMs = 120000;
        options.startDetached = [this](const QString& program, const QString& folder, const QString& output) {
            return databasePid = startDetachedWithOutput(program, folder, output);
        };
    }
    qint64 databasePid = 0;

    void TearDown() override
    {
        if (databasePid > 0) {
            ::kill(pid_t(databasePid), SIGTERM);
            kv::test::waitFor([&] { return !kv::test::processAlive(pid_t(databasePid)); }, std::chrono::seconds(60));
        }
        ::unsetenv("KV_SECRETBOX_KEY");
        wizard.reset();
        ::unsetenv("KV_REGISTRY_ROOT");
        ::unsetenv("KV_STANDIN_LOG");
        setRootPaths(RootPaths());
        setVersionProvider(nullptr);
        setMessageHandler(nullptr);
    }

    WizardController& start(const QStringList& args = {}, bool firewallOn = true)
    {
        wizard.reset();
        flows = std::make_shared<InstallerFlows>(options);
        wizard = std::make_unique<WizardController>(flows);
        wizard->setAutologonPause(0);
        wizard->setFirewallProbe([firewallOn] { return firewallOn; });
        wizard->start({args, QStringLiteral("/opt/Installer"), QStringLiteral("8.0.8.0")});
        return *wizard;
    }

    QString c(const QString& rest = {}) const { return root + QStringLiteral("/opt/") + rest; }
    QString cafe(const QString& rest = {}) const { return c(QStringLiteral("Korvellin/Brimwell/") + rest); }

    static std::optional<std::string> value(kv::RootKey hive, const QString& key, const char* name)
    {
        kv::Registry reg(hive);
        if (!reg.openKeyReadOnly(key.toStdString()))
            return std::nullopt;
        return reg.tryReadString(name);
    }
    static std::optional<std::string> userValue(const char* key, const char* name)
    {
        return value(kv::RootKey::CurrentUser, QString::fromLatin1(key), name);
    }

    /// The stand-in programs' runs: one JSON object per run.
    std::vector<QJsonObject> runs() const
    {
        std::vector<QJsonObject> out;
        std::string text;
        if (!kv::readFile(dir.file("standin.log"), text))
            return out;
        for (const QByteArray& line : QByteArray::fromStdString(text).split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line).object());
        return out;
    }
    QStringList runNames() const
    {
        QStringList names;
        for (const QJsonObject& r : runs())
            names << r.value(QStringLiteral("name")).toString();
        return names;
    }

    /// The gateway set-up tool's report on this namespace's cards.
    static std::string gatewayStatus()
    {
        std::string out;
        kv::test::runCommand({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
        return out;
    }

    /// The command lines of a unit's ExecStart lines, read back as systemd
    /// reads them: blanks separate arguments, double quotes hold them
    /// together, a backslash takes the next character as it is, "%%" stands
    /// for "%" and, past the program, "$$" for "$".
    static std::vector<std::vector<std::string>> unitCommands(const std::string& unit)
    {
        std::vector<std::vector<std::string>> out;
        for (const QString& line : QString::fromStdString(unit).split(u'\n')) {
            if (!line.startsWith(QLatin1String("ExecStart=")))
                continue;
            const std::string value = line.mid(10).toStdString();
            std::vector<std::string> argv;
            size_t i = 0;
            while (i < value.size()) {
                if (value[i] == ' ') {
                    ++i;
                    continue;
                }
                std::string word;
                bool quoted = false;
                for (; i < value.size() && (quoted || value[i] != ' '); ++i) {
                    if (value[i] == '"')
                        quoted = !quoted;
                    else if (value[i] == '\\' && i + 1 < value.size())
                        word += value[++i];
                    else if ((value[i] == '%' || (value[i] == '$' && !argv.empty())) && i + 1 < value.size() &&
                             value[i + 1] == value[i])
                        word += value[i++];
                    else
                        word += value[i];
                }
                argv.push_back(word);
            }
            out.push_back(argv);
        }
        return out;
    }

    static bool exists(const QString& path) { return QFileInfo::exists(path); }
    static std::string read(const QString& path)
    {
        std::string text;
        kv::readFile(QFile::encodeName(path).toStdString(), text);
        return text;
    }
    static void write(const QString& path, const std::string& text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(kv::writeFileAtomic(QFile::encodeName(path).toStdString(), text, 0644));
    }

    QStringList messages;
};

} // namespace flowtest
