// The database settings over the platform's registry store and secret box.
#include "kiostar/db/settings.h"

#include "kv/registry.h"
#include "kv/secretbox.h"

namespace kiostar::db {

namespace {

// Maps the two hives onto the platform's root keys; any hive other than LocalMachine means the
// current user.
kv::RootKey rootOf(Hive hive)
{
    return hive == Hive::LocalMachine ? kv::RootKey::LocalMachine : kv::RootKey::CurrentUser;
}

// Runs f and rethrows a kv::RegistryError as SettingsError, so callers only see the interface's
// error type; f's return value passes through and other exceptions go on unchanged.
template <typename F>
auto call(F f) -> decltype(f())
{
    try {
        return f();
    } catch (const kv::RegistryError& e) {
        throw SettingsError(e.what());
    }
}

class RegistryStore : public SettingsStore {
public:
    void createKey(Hive hive, const QString& path) override { open(hive, path, true); }
    // Unlike the reads, a missing key or one that cannot be opened read-only gives false here
    // rather than an exception.
    bool valueExists(Hive hive, const QString& path, const QString& name) override
    {
        // A hive that cannot be read would look empty: say so instead.
        if (const std::string problem = kv::Registry::hiveProblem(rootOf(hive)); !problem.empty())
            throw SettingsError(problem);
        // A local registry object is used, so the shared reg_ keeps whatever key it had open.
        kv::Registry reg(rootOf(hive));
        if (!reg.keyExists(path.toStdString()) || !reg.openKeyReadOnly(path.toStdString()))
            return false;
        return reg.valueExists(name.toStdString());
    }
    QString readString(Hive hive, const QString& path, const QString& name) override
    {
        return call([&] { return QString::fromStdString(open(hive, path, false).readString(name.toStdString())); });
    }
    int readInteger(Hive hive, const QString& path, const QString& name) override
    {
        return call([&] { return int(open(hive, path, false).readInteger(name.toStdString())); });
    }
    void writeString(Hive hive, const QString& path, const QString& name, const QString& value) override
    {
        call([&] {
            open(hive, path, true).writeString(name.toStdString(), value.toStdString());
            // The 0 is discarded; writes only report failure by throwing.
            return 0;
        });
    }
    void writeInteger(Hive hive, const QString& path, const QString& name, int value) override
    {
        call([&] {
            open(hive, path, true).writeInteger(name.toStdString(), value);
            return 0;
        });
    }

private:
    // Rebinds the one shared reg_ to the hive and opens the path on every call; the reference is
    // valid only until the next open. Reads pass canCreate false, so a missing key throws instead
    // of being created.
    kv::Registry& open(Hive hive, const QString& path, bool canCreate)
    {
        reg_.setRootKey(rootOf(hive));
        if (!reg_.openKey(path.toStdString(), canCreate))
            throw SettingsError("registry key " + path.toStdString() + " cannot be opened");
        return reg_;
    }
    kv::Registry reg_;
};

class SecretBoxCodec : public SecretCodec {
public:
    QString protect(Hive hive, const QString& clear) override
    {
        try {
            return QString::fromStdString(box(hive).protect(clear.toStdString()));
        } catch (const kv::SecretBoxError& e) {
            throw SettingsError(e.what());
        }
    }
    QString unprotect(Hive hive, const QString& stored) override
    {
        // unprotect reports failure through its result rather than by throwing, so the error text
        // is carried into the SettingsError here.
        const kv::SecretResult r = box(hive).unprotect(stored.toStdString());
        if (!r)
            throw SettingsError("the stored database password cannot be opened: " + r.error());
        return QString::fromStdString(*r);
    }
    bool isProtected(const QString& stored) override { return kv::SecretBox::isProtected(stored.toStdString()); }

private:
    // LocalMachine values use the machine key; everything else uses the user key.
    kv::SecretBox& box(Hive hive) { return hive == Hive::LocalMachine ? machine_ : user_; }
    // The user hive's values are sealed with the key of the account whose
    // hive it is: a program run as root for a user (under sudo) uses that
    // user's key, never root's own.
    kv::SecretBox user_ = kv::Registry::userAccount() ? kv::SecretBox::forAccount(*kv::Registry::userAccount())
                                                       : kv::SecretBox();
    kv::SecretBox machine_ = kv::SecretBox::forMachine();
};

} // namespace

// Each call builds a new instance, so every store has its own reg_ and every codec its own pair of
// boxes.
std::unique_ptr<SettingsStore> makeRegistryStore() { return std::make_unique<RegistryStore>(); }
std::unique_ptr<SecretCodec> makeSecretBox() { return std::make_unique<SecretBoxCodec>(); }

} // namespace kiostar::db
