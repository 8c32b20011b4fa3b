/*
 * An in-memory SettingsStore and a reversible SecretCodec for tests. Keys are kept in a set, and
 * values in a map from key to a map of lower-cased value names. Both are keyed by a hive prefix
 * plus the lower-cased path, so lookups ignore case. A key must exist through createKey before
 * anything is written under it. A missing value reads as an invalid QVariant, which the typed
 * readers reject. The codec seals text by reversing it behind a hive-specific prefix, and both
 * flags make the local machine hive fail on demand.
 */
#include "memory_store.h"

#include <algorithm>

namespace kiostar::db::test {

// No separator joins prefix and path: LocalMachine with "Soft\X" gives "HKLMsoft\x", so paths
// differing only in case are the same key.
QString MemoryStore::keyOf(Hive hive, const QString& path)
{
    return (hive == Hive::LocalMachine ? QStringLiteral("HKLM") : QStringLiteral("HKCU")) + path.toLower();
}

void MemoryStore::createKey(Hive hive, const QString& path)
{
    // An existing key returns before the read-only check, so re-creating a local machine key
    // succeeds even when writes there are refused.
    if (keyExists(hive, path))
        return;
    if (hive == Hive::LocalMachine && readOnlyLocalMachine)
        throw SettingsError("access denied");
    keys_.insert(keyOf(hive, path));
}

bool MemoryStore::keyExists(Hive hive, const QString& path) const
{
    return keys_.contains(keyOf(hive, path));
}

bool MemoryStore::valueExists(Hive hive, const QString& path, const QString& name)
{
    // value() on a missing key gives an empty inner map, so this is false and nothing is inserted.
    return values_.value(keyOf(hive, path)).contains(name.toLower());
}

QVariant MemoryStore::raw(Hive hive, const QString& path, const QString& name) const
{
    // A missing key or name yields a default-constructed, invalid QVariant.
    return values_.value(keyOf(hive, path)).value(name.toLower());
}

int MemoryStore::valueCount(Hive hive, const QString& path) const
{
    return int(values_.value(keyOf(hive, path)).size());
}

QString MemoryStore::readString(Hive hive, const QString& path, const QString& name)
{
    const QVariant v = raw(hive, path, name);
    // An absent value is invalid and throws here just like a value of another type: an integer
    // stored under the name also throws.
    if (v.typeId() != QMetaType::QString)
        throw SettingsError("not a string value");
    return v.toString();
}

int MemoryStore::readInteger(Hive hive, const QString& path, const QString& name)
{
    const QVariant v = raw(hive, path, name);
    if (v.typeId() != QMetaType::Int)
        throw SettingsError("not an integer value");
    return v.toInt();
}

void MemoryStore::writeString(Hive hive, const QString& path, const QString& name, const QString& value)
{
    // The key is never created implicitly; callers must call createKey first.
    if (!keyExists(hive, path) || (hive == Hive::LocalMachine && readOnlyLocalMachine))
        throw SettingsError("cannot write");
    // operator[] creates the inner map when needed and replaces any earlier value, whatever its
    // type.
    values_[keyOf(hive, path)][name.toLower()] = value;
}

void MemoryStore::writeInteger(Hive hive, const QString& path, const QString& name, int value)
{
    if (!keyExists(hive, path) || (hive == Hive::LocalMachine && readOnlyLocalMachine))
        throw SettingsError("cannot write");
    values_[keyOf(hive, path)][name.toLower()] = value;
}

namespace {
QString prefixOf(Hive hive)
{
    // "mbox:" does not start with "box:", so startsWith tells the two hives' texts apart.
    return hive == Hive::LocalMachine ? QStringLiteral("mbox:") : QStringLiteral("box:");
}
} // namespace

QString TestCodec::protect(Hive hive, const QString& clear)
{
    if (hive == Hive::LocalMachine && !machineKeyReadable)
        throw SettingsError("cannot open the machine key: not in the group korvellin");
    QString r = clear;
    // For CurrentUser, "abc" becomes "box:cba".
    std::reverse(r.begin(), r.end());
    return prefixOf(hive) + r;
}

QString TestCodec::unprotect(Hive hive, const QString& stored)
{
    // Text with neither prefix counts as clear text and is returned unchanged, before any
    // machine-key check.
    if (!isProtected(stored))
        return stored;
    if (hive == Hive::LocalMachine && !machineKeyReadable)
        throw SettingsError("cannot open the machine key: not in the group korvellin");
    // Text sealed for the other hive is refused: "box:cba" opened for LocalMachine throws.
    if (!stored.startsWith(prefixOf(hive)))
        throw SettingsError("sealed with another key");
    // Strips this hive's prefix and reverses back: "mbox:cba" gives "abc".
    QString r = stored.mid(prefixOf(hive).size());
    std::reverse(r.begin(), r.end());
    return r;
}

bool TestCodec::isProtected(const QString& stored)
{
    return stored.startsWith(QLatin1String("box:")) || stored.startsWith(QLatin1String("mbox:"));
}

} // namespace kiostar::db::test
