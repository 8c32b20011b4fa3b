#include "kiostar/program/operator_pin.h"

#include "kv/atomic_file.h"

#include <QDir>
#include <QFileInfo>

#include <sodium.h>

#include <string>

namespace kiostar {

OperatorPin::OperatorPin(QString path)
    : path_(std::move(path))
{
}

QString OperatorPin::readHash() const
{
    std::string data;
    if (!kv::readFile(path_.toStdString(), data))
        return {};
    return QString::fromStdString(data).trimmed();
}

bool OperatorPin::isSet() const
{
    return QFileInfo::exists(path_) || QFileInfo(path_).isSymLink();
}

bool OperatorPin::readable() const
{
    return readHash().startsWith(QLatin1String("$argon2"));
}

bool OperatorPin::set(const QString& pin)
{
    error_.clear();
    if (pin.size() < kMinimumLength) {
        error_ = QStringLiteral("The PIN must have at least %1 characters.").arg(kMinimumLength);
        return false;
    }
    if (sodium_init() < 0) {
        error_ = QStringLiteral("The hashing library cannot start.");
        return false;
    }
    QByteArray clear = pin.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    const int rc = crypto_pwhash_str(hash, clear.constData(), static_cast<unsigned long long>(clear.size()),
                                     crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    if (rc != 0) {
        error_ = QStringLiteral("Not enough memory to hash the PIN.");
        return false;
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const auto written = kv::writeFileAtomic(path_.toStdString(), std::string(hash) + "\n", 0600);
    if (!written) {
        error_ = QString::fromStdString(written.message);
        return false;
    }
    return true;
}

bool OperatorPin::verify(const QString& pin) const
{
    const QByteArray stored = readHash().toLatin1();
    if (!stored.startsWith("$argon2") || sodium_init() < 0)
        return false;
    QByteArray clear = pin.toUtf8();
    const bool ok = crypto_pwhash_str_verify(stored.constData(), clear.constData(),
                                             static_cast<unsigned long long>(clear.size())) == 0;
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    return ok;
}

} // namespace kiostar
