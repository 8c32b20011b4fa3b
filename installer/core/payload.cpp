/*
 * Reads and writes a payload of named, checksummed items kept in one ELF section of a program
 * file. packPayload lays out the section: aligned blobs, an index, then a fixed 64-byte trailer
 * holding the index position, the section size, the index checksum and eight magic bytes. It has
 * objcopy put that section into the program, then reopens the result with Payload::open before
 * replacing the original. Payload::open maps the file read-only, finds the section through
 * findSection, checks the trailer and the index checksum, and parses the index. load then hands
 * out views into that mapping, checking each item as it goes, and readPackList turns a
 * tab-separated list into the PackItems that packPayload takes.
 */
#include "installer/payload.h"

#include "kv/atomic_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

// Eight bytes that must close every payload section; open tests them before it trusts any other
// trailer field.
constexpr char kMagic[8] = {'K', 'V', 'P', 'A', 'Y', 'L', 'D', '2'};
// Trailer layout, in order: index offset, index size, whole section size, SHA-256 of the index,
// magic; 64 bytes in all.
constexpr size_t kTrailerSize = 8 + 8 + 8 + 32 + 8;
// Each blob and the index start on a 16-byte boundary of the section; the gaps are zero bytes.
constexpr size_t kAlign = 16;

// Little-endian read of @p bytes bytes, most significant first, so the bytes 34 12 give 0x1234.
// The caller must make sure all @p bytes are readable.
quint64 readLe(const char* p, int bytes)
{
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Inverse of readLe: appends the low @p bytes bytes of @p v, lowest first, and drops any higher
// bits.
void appendLe(std::string& out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Raw 32-byte digest, the form stored in the index and trailer and compared byte for byte.
QByteArray sha256(std::string_view bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                    QCryptographicHash::Sha256);
}

// Byte range of a section inside the whole file, not inside the payload.
struct Section {
    quint64 offset = 0;
    quint64 size = 0;
};

// Finds the section @p wanted of the little-endian ELF file @p file through
// its section headers. Every offset read is checked against the file, so a
// damaged or hostile header gives an error text, never a read outside.
std::optional<Section> findSection(std::string_view file, std::string_view wanted, QString& why)
{
    const char* f = file.data();
    if (file.size() < EI_NIDENT || std::memcmp(f, ELFMAG, SELFMAG) != 0) {
        why = QStringLiteral("is not an ELF file");
        return std::nullopt;
    }
    // Only 32- and 64-bit little-endian files pass, because readLe assumes that byte order for
    // every header field.
    const bool is64 = f[EI_CLASS] == ELFCLASS64;
    if ((!is64 && f[EI_CLASS] != ELFCLASS32) || f[EI_DATA] != ELFDATA2LSB) {
        why = QStringLiteral("is an ELF file of an unsupported class or byte order");
        return std::nullopt;
    }
    const size_t ehSize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const size_t shSize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (file.size() < ehSize) {
        why = QStringLiteral("has a truncated ELF header");
        return std::nullopt;
    }
    // These are the fixed ELF header positions of e_shoff, e_shentsize, e_shnum and e_shstrndx for
    // each class.
    const quint64 shoff = is64 ? readLe(f + 0x28, 8) : readLe(f + 0x20, 4);
    const quint64 shentsize = readLe(f + (is64 ? 0x3a : 0x2e), 2);
    quint64 shnum = readLe(f + (is64 ? 0x3c : 0x30), 2);
    quint64 shstrndx = readLe(f + (is64 ? 0x3e : 0x32), 2);

    // Gives the start of header @p index, or null when the entry would not fit in the file.
    // Requiring shentsize to be at least one section header keeps the division from being by zero
    // and each field read inside the entry. Example: a 1000-byte file with shoff 800 and 64-byte
    // entries allows indexes 0 to 2.
    auto header = [&](quint64 index) -> const char* {
        if (shentsize < shSize || shoff > file.size() || index >= (file.size() - shoff) / shentsize)
            return nullptr;
        return f + shoff + index * shentsize;
    };
    // Holds only the fields needed here, widened to 64 bits; their offsets inside the entry follow
    // Elf32_Shdr and Elf64_Shdr.
    struct Shdr { quint64 name, type, offset, size, link; };
    auto read = [&](const char* h) {
        if (is64)
            return Shdr{readLe(h, 4), readLe(h + 4, 4), readLe(h + 24, 8), readLe(h + 32, 8), readLe(h + 40, 4)};
        return Shdr{readLe(h, 4), readLe(h + 4, 4), readLe(h + 16, 4), readLe(h + 20, 4), readLe(h + 24, 4)};
    };
    if (shoff == 0) {
        why = QStringLiteral("has no section headers");
        return std::nullopt;
    }
    const char* first = header(0);
    if (!first) {
        why = QStringLiteral("has section headers outside the file");
        return std::nullopt;
    }
    // More than 0xff00 sections, or a string table index beyond that, are
    // kept in the first section header.
    if (shnum == 0)
        shnum = read(first).size;
    if (shstrndx == SHN_XINDEX)
        shstrndx = read(first).link;
    // Checking the last header once lets the loop below read every header without a null check.
    if (shnum == 0 || !header(shnum - 1) || shstrndx >= shnum) {
        why = QStringLiteral("has section headers outside the file");
        return std::nullopt;
    }
    const Shdr strtab = read(header(shstrndx));
    // The test is written as size > file.size() - offset rather than offset + size > file.size(),
    // so that large values cannot wrap around.
    if (strtab.offset > file.size() || strtab.size > file.size() - strtab.offset) {
        why = QStringLiteral("has a section name table outside the file");
        return std::nullopt;
    }
    const std::string_view names = file.substr(size_t(strtab.offset), size_t(strtab.size));

    std::optional<Section> found;
    // Index 0 is the reserved null section, so the search starts at 1. A name offset outside the
    // table, or a name without a terminating zero, just skips that header.
    for (quint64 i = 1; i < shnum; ++i) {
        const Shdr sh = read(header(i));
        if (sh.name >= names.size())
            continue;
        const std::string_view rest = names.substr(size_t(sh.name));
        const size_t end = rest.find('\0');
        if (end == std::string_view::npos || rest.substr(0, end) != wanted)
            continue;
        // A second section with the wanted name is an error rather than a choice, so open never
        // has to pick one.
        if (found) {
            why = QStringLiteral("has more than one payload section");
            return std::nullopt;
        }
        if (sh.type != SHT_PROGBITS) {
            why = QStringLiteral("has a payload section without contents");
            return std::nullopt;
        }
        if (sh.offset > file.size() || sh.size > file.size() - sh.offset) {
            why = QStringLiteral("has a payload section outside the file");
            return std::nullopt;
        }
        found = Section{sh.offset, sh.size};
    }
    if (!found)
        why = QStringLiteral("carries no payload");
    return found;
}

// Reads items from the index bytes; false when an entry runs past the end.
bool parseIndex(std::string_view index, std::vector<PayloadItem>& items)
{
    // need compares against what is left, so pos + n is never computed and cannot overflow.
    size_t pos = 0;
    auto need = [&](size_t n) { return index.size() - pos >= n; };
    if (!need(4))
        return false;
    // Layout: a 4-byte item count, then for each item a 2-byte length and UTF-8 type, the same for
    // the name, then 56 fixed bytes: language (4), mode (4), offset (8), size (8) and SHA-256
    // (32). Item offsets are relative to the start of the section.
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
    // Bytes left over after the last item make the index malformed. An index holding just a zero
    // count gives no items and succeeds.
    return pos == index.size();
}

} // namespace

// data_ is set as soon as mmap succeeds, even if later checks set error_, so the mapping is
// released whatever open returned.
Payload::~Payload()
{
    if (data_)
        ::munmap(const_cast<char*>(data_), size_);
}

// Always returns an object; failure is reported through error_ with items_ left empty, so find
// then finds nothing. base_ and length_ are set only on success.
std::shared_ptr<const Payload> Payload::open(const QString& path)
{
    std::shared_ptr<Payload> p(new Payload);
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        p->error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return p;
    }
    struct stat st {};
    // An empty file is rejected here because mmap cannot map zero bytes.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        p->error_ = QStringLiteral("cannot read %1").arg(path);
        return p;
    }
    // The mapping stays valid after the descriptor is closed. Every view that load returns points
    // into it and lives as long as this Payload.
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        p->error_ = QStringLiteral("cannot map %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return p;
    }
    p->data_ = static_cast<const char*>(map);
    p->size_ = size_t(st.st_size);

    const std::string_view file(p->data_, p->size_);
    QString why;
    const std::optional<Section> section = findSection(file, kPayloadSection, why);
    if (!section) {
        p->error_ = path + u' ' + why;
        return p;
    }
    const std::string_view payload = file.substr(size_t(section->offset), size_t(section->size));
    // The magic is checked before any trailer field is trusted.
    if (payload.size() < kTrailerSize || std::memcmp(payload.data() + payload.size() - 8, kMagic, 8) != 0) {
        p->error_ = QStringLiteral("the payload section of %1 has no trailer").arg(path);
        return p;
    }
    const char* t = payload.data() + payload.size() - kTrailerSize;
    const quint64 indexOffset = readLe(t, 8);
    const quint64 indexSize = readLe(t + 8, 8);
    const quint64 limit = payload.size() - kTrailerSize;
    // The size that packPayload recorded must match the section found, so a section cut short or
    // padded fails here.
    if (readLe(t + 16, 8) != payload.size()) {
        p->error_ = QStringLiteral("the payload section of %1 is truncated").arg(path);
        return p;
    }
    if (indexOffset > limit || indexSize > limit - indexOffset) {
        p->error_ = QStringLiteral("the payload index of %1 lies outside its section").arg(path);
        return p;
    }
    const std::string_view index = payload.substr(size_t(indexOffset), size_t(indexSize));
    // The index checksum is checked before parsing; item contents are checked later, one item at a
    // time, in load.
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
    p->base_ = section->offset;
    p->length_ = section->size;
    return p;
}

// Opens the running program once under call_once. Later calls share the same object, including one
// that failed to open.
std::shared_ptr<const Payload> Payload::self()
{
    static std::once_flag once;
    static std::shared_ptr<const Payload> own;
    std::call_once(once, [] { own = open(QStringLiteral("/proc/self/exe")); });
    return own;
}

// Type and name compare case-insensitively. A match with language 1033 is returned at once;
// otherwise the first match is returned, or null when nothing matches.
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

// Returns a view into the mapping after checking the item's range and SHA-256 on every call; @p
// error may be null.
std::optional<std::string_view> Payload::load(const PayloadItem& item, QString* error) const
{
    auto fail = [&](const QString& why) -> std::optional<std::string_view> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!data_ || length_ < kTrailerSize)
        return fail(QStringLiteral("no payload is mapped"));
    // Items must end before the trailer. Example: a 1000-byte section has a limit of 936, so an
    // item at offset 900 may be at most 36 bytes.
    const quint64 limit = length_ - kTrailerSize;
    if (item.offset > limit || item.size > limit - item.offset)
        return fail(QStringLiteral("item %1 lies outside the payload").arg(item.name));
    std::string_view bytes(data_ + base_ + item.offset, size_t(item.size));
    if (sha256(bytes) != item.sha256)
        return fail(QStringLiteral("item %1 is damaged (checksum mismatch)").arg(item.name));
    return bytes;
}

// Returns an empty string on success, otherwise an error text. On an error the program file keeps
// its old contents, and once objcopy has run the temporary files are removed.
QString packPayload(const QString& programFile, const std::vector<PackItem>& items, const QString& objcopy)
{
    const std::string path = QFile::encodeName(programFile).toStdString();
    struct stat st {};
    // The original mode is taken now and given to the packed file before it replaces the original.
    if (::stat(path.c_str(), &st) != 0)
        return QStringLiteral("cannot stat %1: %2").arg(programFile, QString::fromLocal8Bit(std::strerror(errno)));

    std::string section;
    std::string index;
    appendLe(index, items.size(), 4);
    // Items with identical contents share one stored blob; only their index entries differ.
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
            // Pads to the next 16-byte boundary: a 17-byte section grows to 32, and the next blob
            // starts at offset 32.
            section.resize((section.size() + kAlign - 1) / kAlign * kAlign, '\0');
            offset = section.size();
            section += bytes;
            stored.emplace(sum, offset);
        }
        const QByteArray type = item.type.toUtf8();
        const QByteArray name = item.name.toUtf8();
        // Lengths are stored in two bytes, hence the 0xffff limit.
        if (type.size() > 0xffff || name.size() > 0xffff)
            return QStringLiteral("item name too long: %1").arg(item.name);
        appendLe(index, quint64(type.size()), 2);
        index.append(type.constData(), size_t(type.size()));
        appendLe(index, quint64(name.size()), 2);
        index.append(name.constData(), size_t(name.size()));
        appendLe(index, item.language, 4);
        // Only the permission bits of the source are kept; the setuid, setgid and sticky bits are
        // dropped.
        appendLe(index, sst.st_mode & 0777, 4);
        appendLe(index, offset, 8);
        appendLe(index, bytes.size(), 8);
        index.append(sum.constData(), 32);
    }
    section.resize((section.size() + kAlign - 1) / kAlign * kAlign, '\0');
    const quint64 indexOffset = section.size();
    section += index;
    appendLe(section, indexOffset, 8);
    appendLe(section, index.size(), 8);
    // The section size is known before the section is complete: after the two fields just written,
    // this field, the checksum and the magic add 8 + 32 + 8. Example: a 40-byte index at 96 ends
    // at 136, plus 16 bytes gives 152, and the size recorded is 200, which is 136 plus the 64-byte
    // trailer.
    appendLe(section, section.size() + 8 + 32 + 8, 8);
    const QByteArray indexSum = sha256(index);
    section.append(indexSum.constData(), 32);
    section.append(kMagic, 8);

    // objcopy writes the new program file beside the old one; it replaces
    // the old one only once every item reads back from it.
    const QString sectionFile = programFile + QStringLiteral(".payload.tmp");
    const QString packed = programFile + QStringLiteral(".packed.tmp");
    auto cleanUp = [&] {
        QFile::remove(sectionFile);
        QFile::remove(packed);
    };
    kv::WriteResult w = kv::writeFileAtomic(QFile::encodeName(sectionFile).toStdString(), section, 0600);
    if (!w)
        return QString::fromStdString(w.message);
    const QString name = QString::fromLatin1(kPayloadSection);
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    // Any earlier section of the same name is removed first, so repacking leaves exactly one, as
    // findSection requires.
    run.start(objcopy, {QStringLiteral("--remove-section=") + name,
                        QStringLiteral("--add-section"), name + u'=' + sectionFile,
                        QStringLiteral("--set-section-flags"), name + QStringLiteral("=readonly,contents"),
                        programFile, packed});
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
        const QString out = QString::fromLocal8Bit(run.readAll()).trimmed();
        cleanUp();
        return QStringLiteral("%1 could not add the payload to %2: %3")
            .arg(objcopy, programFile, out.isEmpty() ? run.errorString() : out);
    }
    {
        // Reading the new file back through open and load checks the trailer, the index and every
        // item checksum before the original is touched.
        auto check = Payload::open(packed);
        QString why = check->error();
        if (why.isEmpty() && check->items().size() != items.size())
            why = QStringLiteral("the payload of %1 lists %2 of %3 items").arg(packed).arg(check->items().size()).arg(items.size());
        for (const PayloadItem& item : check->items())
            if (why.isEmpty() && !check->load(item, &why))
                break;
        if (!why.isEmpty()) {
            cleanUp();
            return why;
        }
    }
    // rename replaces the program in one step, since the packed file sits in the same folder.
    if (::chmod(QFile::encodeName(packed).constData(), st.st_mode & 07777) != 0
        || ::rename(QFile::encodeName(packed).constData(), path.c_str()) != 0) {
        const int err = errno;
        cleanUp();
        return QStringLiteral("cannot replace %1: %2").arg(programFile, QString::fromLocal8Bit(std::strerror(err)));
    }
    // After the rename, only the section file is left to remove.
    cleanUp();
    return {};
}

// Each line holds a name, type, language and source path separated by tabs. Lines are trimmed, and
// empty lines and those starting with # are skipped. The language must parse as an unsigned
// number, and the name and source path must not be empty. Items are appended to @p out, which
// keeps the items of earlier lines when a later line fails.
bool readPackList(const QString& listFile, std::vector<PackItem>& out, QString* error)
{
    QFile f(listFile);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(listFile, f.errorString());
        return false;
    }
    // Counts every line, skipped ones too, so an error names the line as it stands in the file.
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
