#include "installer/payload.h"

#include "kv/atomic_file.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

constexpr char kMagic[8] = {'K', 'V', 'P', 'A', 'Y', 'L', 'D', '1'};
constexpr size_t kTrailerSize = 8 + 8 + 8 + 32 + 8;
constexpr size_t kAlign = 16;

quint64 readLe(const char* p, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void appendLe(std::string& out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

QByteArray sha256(std::string_view bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256);
}

// Reads items from the index bytes; false when an entry runs past the end.
bool parseIndex(std::string_view index, std::vector<PayloadItem>& items)
{
    size_t pos = 0;
    auto need = [&](size_t n) { return index.size() - pos >= n; };
    if (!need(4))
        return false;
    quint64 count = readLe(index.data(), 4);
    pos = 4;
    for (quint64 i = 0; i < count; ++i) {
        PayloadItem item;
        for (QString* text : {&item.type, &item.name}) {
            if (!need(2))
                return false;
            size_t len = readLe(index.data() + pos, 2);
            pos += 2;
            if (!need(len))
                return false;
            *text = QString::fromUtf8(index.data() + pos, qsizetype(len));
            pos += len;
        }
        if (!need(4 + 4 + 8 + 8 + 32))
            return false;
        item.language = quint32(readLe(index.data() + pos, 4));
        item.mode = quint32(readLe(index.data() + pos + 4, 4));
        item.offset = readLe(index.data() + pos + 8, 8);
        item.size = readLe(index.data() + pos + 16, 8);
        item.sha256 = QByteArray(index.data() + pos + 24, 32);
        pos += 56;
        items.push_back(std::move(item));
    }
    return pos == index.size();
}

// Start of the payload in @p file (its length when it carries none).
size_t payloadStart(std::string_view file)
{
    if (file.size() < kTrailerSize)
        return file.size();
    const char* t = file.data() + file.size() - kTrailerSize;
    if (std::memcmp(t + kTrailerSize - 8, kMagic, 8) != 0)
        return file.size();
    quint64 start = readLe(t, 8);
    return start <= file.size() - kTrailerSize ? size_t(start) : file.size();
}

} // namespace

Payload::~Payload()
{
    if (data_)
        ::munmap(const_cast<char*>(data_), size_);
}

std::shared_ptr<const Payload> Payload::open(const QString& path)
{
    std::shared_ptr<Payload> p(new Payload);
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        p->error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return p;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        p->error_ = QStringLiteral("cannot read %1").arg(path);
        return p;
    }
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        p->error_ = QStringLiteral("cannot map %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return p;
    }
    p->data_ = static_cast<const char*>(map);
    p->size_ = size_t(st.st_size);

    const std::string_view file(p->data_, p->size_);
    if (file.size() < kTrailerSize || std::memcmp(file.data() + file.size() - 8, kMagic, 8) != 0) {
        p->error_ = QStringLiteral("%1 carries no payload").arg(path);
        return p;
    }
    const char* t = file.data() + file.size() - kTrailerSize;
    const quint64 indexOffset = readLe(t + 8, 8);
    const quint64 indexSize = readLe(t + 16, 8);
    const quint64 limit = file.size() - kTrailerSize;
    if (indexOffset > limit || indexSize > limit - indexOffset) {
        p->error_ = QStringLiteral("the payload index of %1 lies outside the file").arg(path);
        return p;
    }
    const std::string_view index = file.substr(size_t(indexOffset), size_t(indexSize));
    if (sha256(index) != QByteArray(t + 24, 32)) {
        p->error_ = QStringLiteral("the payload index of %1 is damaged").arg(path);
        return p;
    }
    std::vector<PayloadItem> items;
    if (!parseIndex(index, items)) {
        p->error_ = QStringLiteral("the payload index of %1 is malformed").arg(path);
        return p;
    }
    p->items_ = std::move(items);
    return p;
}

std::shared_ptr<const Payload> Payload::self()
{
    static std::once_flag once;
    static std::shared_ptr<const Payload> own;
    std::call_once(once, [] { own = open(QStringLiteral("/proc/self/exe")); });
    return own;
}

const PayloadItem* Payload::find(const QString& type, const QString& name) const
{
    const PayloadItem* any = nullptr;
    for (const PayloadItem& item : items_) {
        if (item.type.compare(type, Qt::CaseInsensitive) != 0
            || item.name.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (item.language == 1033)
            return &item;
        if (!any)
            any = &item;
    }
    return any;
}

std::optional<std::string_view> Payload::load(const PayloadItem& item, QString* error) const
{
    auto fail = [&](const QString& why) -> std::optional<std::string_view> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!data_)
        return fail(QStringLiteral("no payload is mapped"));
    const quint64 limit = size_ >= kTrailerSize ? size_ - kTrailerSize : 0;
    if (item.offset > limit || item.size > limit - item.offset)
        return fail(QStringLiteral("item %1 lies outside the program file").arg(item.name));
    std::string_view bytes(data_ + item.offset, size_t(item.size));
    if (sha256(bytes) != item.sha256)
        return fail(QStringLiteral("item %1 is damaged (checksum mismatch)").arg(item.name));
    return bytes;
}

QString packPayload(const QString& programFile, const std::vector<PackItem>& items)
{
    const std::string path = QFile::encodeName(programFile).toStdString();
    std::string image;
    if (!kv::readFile(path, image))
        return QStringLiteral("cannot read %1: %2").arg(programFile, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return QStringLiteral("cannot stat %1").arg(programFile);

    // Drop an earlier payload so that packing twice gives the same file.
    const size_t start = payloadStart(image);
    image.resize(start);

    std::string index;
    appendLe(index, items.size(), 4);
    std::map<QByteArray, quint64> stored; // checksum -> offset of the blob
    for (const PackItem& item : items) {
        std::string bytes;
        const std::string source = QFile::encodeName(item.sourcePath).toStdString();
        struct stat sst {};
        if (!kv::readFile(source, bytes) || ::stat(source.c_str(), &sst) != 0)
            return QStringLiteral("cannot read %1 for %2: %3")
                .arg(item.sourcePath, item.name, QString::fromLocal8Bit(std::strerror(errno)));
        const QByteArray sum = sha256(bytes);
        auto it = stored.find(sum);
        quint64 offset;
        if (it != stored.end()) {
            offset = it->second;
        } else {
            image.resize((image.size() + kAlign - 1) / kAlign * kAlign, '\0');
            offset = image.size();
            image += bytes;
            stored.emplace(sum, offset);
        }
        const QByteArray type = item.type.toUtf8();
        const QByteArray name = item.name.toUtf8();
        if (type.size() > 0xffff || name.size() > 0xffff)
            return QStringLiteral("item name too long: %1").arg(item.name);
        appendLe(index, quint64(type.size()), 2);
        index.append(type.constData(), size_t(type.size()));
        appendLe(index, quint64(name.size()), 2);
        index.append(name.constData(), size_t(name.size()));
        appendLe(index, item.language, 4);
        appendLe(index, sst.st_mode & 0777, 4);
        appendLe(index, offset, 8);
        appendLe(index, bytes.size(), 8);
        index.append(sum.constData(), 32);
    }
    image.resize((image.size() + kAlign - 1) / kAlign * kAlign, '\0');
    const quint64 indexOffset = image.size();
    image += index;
    appendLe(image, start, 8);
    appendLe(image, indexOffset, 8);
    appendLe(image, index.size(), 8);
    const QByteArray indexSum = sha256(index);
    image.append(indexSum.constData(), 32);
    image.append(kMagic, 8);

    kv::WriteResult r = kv::writeFileAtomic(path, image, st.st_mode & 07777);
    if (!r)
        return QString::fromStdString(r.message);
    return {};
}

bool readPackList(const QString& listFile, std::vector<PackItem>& out, QString* error)
{
    QFile f(listFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(listFile, f.errorString());
        return false;
    }
    int lineNo = 0;
    while (!f.atEnd()) {
        ++lineNo;
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList parts = line.split(u'\t');
        bool ok = false;
        PackItem item;
        if (parts.size() == 4) {
            item.name = parts[0];
            item.type = parts[1];
            item.language = parts[2].toUInt(&ok);
            item.sourcePath = parts[3];
        }
        if (!ok || item.name.isEmpty() || item.sourcePath.isEmpty()) {
            if (error)
                *error = QStringLiteral("%1:%2: malformed line").arg(listFile).arg(lineNo);
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

} // namespace installer
