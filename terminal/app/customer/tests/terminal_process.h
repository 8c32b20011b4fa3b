// Kiostar.exe as a process for tests: its program folder in a temporary
// folder with the environment it reads, kdb-server behind its database
// settings, and a cupsd queue that writes PDF files.
#pragma once

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"

#include "kv/test/cupsd.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kiostar::test {

/// A program folder with the shipped pages and templates, the named programs
/// copied beside each other under bin/, and the environment that points
/// Kiostar.exe (and the test itself) at it; the environment is unset again
/// when the folder goes.
struct TerminalFolder {
    kv::test::TempDir dir;
    std::string program;
    int webPort = 0;
    std::map<std::string, std::string> env;

    TerminalFolder(const std::string& name, std::initializer_list<const char*> programs) : dir(name)
    {
        namespace fs = std::filesystem;
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir.file("bin"));
        for (const char* file : programs)
            fs::copy_file(kv::test::binDir() + "/" + file, dir.file(std::string("bin/") + file));
        program = dir.file("program");
        fs::create_directories(program);
        for (const char* sub : {"www", "Templates"})
            fs::copy(kv::test::binDir() + "/" + sub, program + "/" + sub, fs::copy_options::recursive);
        for (const char* sub : {"XML", "Data", "msg", "run", "config"})
            fs::create_directories(program + "/" + sub);
        webPort = kv::test::freeTcpPort();
        env = {{"KV_REGISTRY_ROOT", dir.file("registry")},
               {"KV_SECRETBOX_KEY", dir.file("user.key")},
               {"KV_SECRETBOX_MACHINE_KEY", dir.file("machine.key")},
               {"KV_DBSERVER_DEFAULTS", dir.file("bin/DBServerDefaults.ini")},
               {"QT_QPA_PLATFORM", "offscreen"},
               {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
               {"KIOSTAR_CUSTOMER_PORT", std::to_string(webPort)},
               {"KIOSTAR_PROGRAM_FOLDER", program},
               {"KV_WINMSG_DIR", program + "/msg"},
               {"XDG_RUNTIME_DIR", program + "/run"},
               {"XDG_CONFIG_HOME", program + "/config"},
               {"HOME", program + "/config"}};
        ::chmod((program + "/msg").c_str(), 0700);
        ::chmod((program + "/run").c_str(), 0700);
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~TerminalFolder()
    {
        for (const auto& [k, v] : env)
            ::unsetenv(k.c_str());
    }
    TerminalFolder(const TerminalFolder&) = delete;
    TerminalFolder& operator=(const TerminalFolder&) = delete;
};

/// The first value of @p sql's first row, or "<error>".
inline std::string sqlValue(kiostar::db::DbSession& session, const QString& sql)
{
    QSqlQuery q(session.database());
    if (!q.exec(sql) || !q.next())
        return "<error>";
    return q.value(0).toString().toStdString();
}

/// Points the terminal's database settings at a free port and starts
/// kdb-server there with the installed login of @p login. Fails or skips the
/// test (see KV_SERVICE_UNAVAILABLE) when the server does not come up; the
/// caller checks HasFatalFailure() and IsSkipped().
inline void startKdbServer(TerminalFolder& folder, const kiostar::db::InstallDefaults& login,
                           kv::test::ChildProcess& server)
{
    using namespace std::chrono_literals;
    const int dbPort = kv::test::freeTcpPort();
    {
        auto store = kiostar::db::makeRegistryStore();
        auto codec = kiostar::db::makeSecretBox();
        writeDBSettings(*store, *codec, {"127.0.0.1", dbPort, login.userName, login.password});
    }
    kv::test::ChildProcess::Options options;
    options.stdoutFile = folder.dir.file("server.out");
    options.stderrFile = folder.dir.file("server.err");
    options.env = folder.env;
    ASSERT_TRUE(server.start({kv::test::binDir() + "/kdb-server", "--data", folder.dir.file("data"), "--port",
                              std::to_string(dbPort)},
                             options))
        << server.error();
    const auto ready = [&] {
        return kv::test::slurp(options.stdoutFile).find("ready on port") != std::string::npos;
    };
    if (!kv::test::waitFor([&] { return ready() || !server.running(); }, 120s) || !server.running())
        KV_SERVICE_UNAVAILABLE("kdb-server did not come up: " + kv::test::slurp(options.stderrFile));
}

/// The test program's QCoreApplication, made on first use and kept for the
/// whole run (Qt's database and event code need one).
inline QCoreApplication& coreApp(const char* name)
{
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

/// kdb-server running for a TerminalFolder, with an administrator's session
/// connected to it through the terminal's own database settings.
struct KdbWithAdmin {
    kv::test::ChildProcess server;
    std::unique_ptr<kiostar::db::SettingsStore> store;
    std::unique_ptr<kiostar::db::SecretCodec> codec;
    std::unique_ptr<kiostar::db::DbSession> admin;

    /// Skips the test where PostgreSQL 15 is missing or the server does not
    /// come up, fails it where the login or the connection is wrong; the
    /// caller checks HasFatalFailure() and IsSkipped().
    void start(TerminalFolder& folder)
    {
        if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
            KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
        const kiostar::db::InstallDefaults login =
            kiostar::db::readInstallDefaults(QString::fromStdString(folder.dir.file("bin/DBServerDefaults.ini")));
        ASSERT_TRUE(login.valid);
        ASSERT_NO_FATAL_FAILURE(startKdbServer(folder, login, server));
        if (::testing::Test::IsSkipped())
            return;
        store = kiostar::db::makeRegistryStore();
        codec = kiostar::db::makeSecretBox();
        admin = std::make_unique<kiostar::db::DbSession>(*store, *codec, login);
        ASSERT_TRUE(admin->LoadDBSettings()) << admin->lastError().toStdString();
        ASSERT_TRUE(admin->ConnectDB()) << admin->lastError().toStdString();
    }

    /// Adds a price plan and gives its ID ("<error>" when the insert failed).
    std::string addPlan(const QString& description, double price)
    {
        QSqlQuery q(admin->database());
        q.prepare("INSERT INTO PricePlans (Description, Price) VALUES (?, ?) RETURNING ID");
        q.addBindValue(description);
        q.addBindValue(price);
        if (!q.exec() || !q.next())
            return "<error>";
        return q.value(0).toString().toStdString();
    }
};

/// Adds the queue @p name to @p cups, writing each job as a PDF file to
/// @p out.
inline void addPdfQueue(kv::test::CupsServer& cups, const std::string& name, const std::string& out)
{
    std::string lpadmin;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "file://" + out, "-m",
                        "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"},
                       &lpadmin),
              0)
        << lpadmin;
}

} // namespace kiostar::test
