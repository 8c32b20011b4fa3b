#pragma once
// The back-office window on the terminal's real parts: a temporary program
// folder, a registry store and secret-box key of the test's own (redirected
// by KV_REGISTRY_ROOT, KV_SECRETBOX_KEY and KV_SECRETBOX_MACHINE_KEY), and the installation's default
// login in a defaults file of the test.

#include "kiostar/program/bus.h"
#include "kiostar/program/program_parts.h"
#include "kiostar/program/vendrikalo.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QAbstractButton>
#include <QDir>
#include <QString>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace kiostar::test {

struct NoCompanions : MessageBus {
    void send(std::string_view, std::string_view) override {}
    bool windowExists(std::string_view) override { return false; }
};

inline const char kFactoryPassword[] = "factory-pw-1";

class BackOffice {
public:
    BackOffice()
    {
        ::setenv("KV_REGISTRY_ROOT", registryRoot().c_str(), 1);
        ::setenv("KV_SECRETBOX_KEY", dir.file("secretbox.key").c_str(), 1);
        ::setenv("KV_SECRETBOX_MACHINE_KEY", dir.file("machine.key").c_str(), 1);
        ::setenv("KV_DBSERVER_DEFAULTS", dir.file("DBServerDefaults.ini").c_str(), 1);
        kv::writeFileAtomic(dir.file("DBServerDefaults.ini"),
                            std::string("[DBServer]\nDefaultUsername=Administrator\nDefaultPassword=") +
                                kFactoryPassword + "\n");
        QDir().mkpath(folder());
    }
    ~BackOffice()
    {
        form.reset();
        parts.reset();
        ::unsetenv("KV_REGISTRY_ROOT");
        ::unsetenv("KV_SECRETBOX_KEY");
        ::unsetenv("KV_SECRETBOX_MACHINE_KEY");
        ::unsetenv("KV_DBSERVER_DEFAULTS");
    }

    /// The program folder, ending with '/'.
    QString folder() const { return QString::fromStdString(dir.file("prog")) + "/"; }
    std::string file(const char* relative) const { return folder().toStdString() + relative; }
    std::string registryRoot() const { return dir.file("registry"); }

    /// Creates the window and runs its creation in the program folder.
    bool create()
    {
        form.reset();
        parts.reset();
        parts = std::make_unique<ProgramParts>();
        TFVendrikalo::Options options;
        options.addressSource = addressSource;
        options.browserEngine = [] { return BrowserEngineInfo{true, "102.0.5005.177", "6.4.2"}; };
        options.showMessage = [](const QString&) {};
        options.requestEnd = [] {};
        if (tune)
            tune(options);
        form = std::make_unique<TFVendrikalo>(*parts, bus, options);
        return form->FormCreate(folder());
    }

    template <typename W = QWidget>
    W* control(const char* name) const
    {
        return form->findChild<W*>(QString::fromLatin1(name));
    }

    kv::test::TempDir dir{"kiostar-backoffice"};
    /// Where the network watcher looks (null: the system's resolver).
    std::shared_ptr<AddressSource> addressSource;
    /// Changes the window's options before create() makes it.
    std::function<void(TFVendrikalo::Options&)> tune;
    NoCompanions bus;
    std::unique_ptr<ProgramParts> parts;
    std::unique_ptr<TFVendrikalo> form;
};

} // namespace kiostar::test
