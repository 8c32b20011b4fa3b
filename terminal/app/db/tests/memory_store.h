#pragma once
// An in-memory registry and a visible secret codec for tests of the
// settings logic.

#include "kiostar/db/settings.h"

#include <QMap>
#include <QSet>
#include <QVariant>

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kiostar::db::test {

class MemoryStore : public SettingsStore {
public:
    void createKey(Hive hive, const QString& path) override;
    bool valueExists(Hive hive, const QString& path, const QString& name) override;
    QString readString(Hive hive, const QString& path, const QString& name) override;
    int readInteger(Hive hive, const QString& path, const QString& name) override;
    void writeString(Hive hive, const QString& path, const QString& name, const QString& value) override;
    void writeInteger(Hive hive, const QString& path, const QString& name, int value) override;

    bool keyExists(Hive hive, const QString& path) const;
    /// The raw stored value, or an invalid QVariant.
    QVariant raw(Hive hive, const QString& path, const QString& name) const;
    int valueCount(Hive hive, const QString& path) const;
    /// Writes to this hive fail (a kiosk user and the local machine).
    bool readOnlyLocalMachine = false;

private:
    static QString keyOf(Hive hive, const QString& path);
    QSet<QString> keys_;
    QMap<QString, QMap<QString, QVariant>> values_;
};

/// "box:" (user) or "mbox:" (machine) + reversed text: visibly not the
/// clear text, and opened only with the key of the hive it was sealed for.
class TestCodec : public SecretCodec {
public:
    QString protect(Hive hive, const QString& clear) override;
    QString unprotect(Hive hive, const QString& stored) override;
    bool isProtected(const QString& stored) override;
    /// Plays an account that may not read the machine key.
    bool machineKeyReadable = true;
};

} // namespace kiostar::db::test
