#pragma once
// The payload: the files the installer carries, in the ELF section
// ".kvpayload" of its own program file, added after linking. The section is
// not loaded and holds no debug data, so strip, strip --strip-debug, the
// strip step of a Debian package build and debug-link splitting all keep it
// (they move it within the file, so every offset below is relative to the
// start of the section). Section contents:
//
//   blobs (each 16-byte aligned; identical contents stored once)
//   index: u32 count, then per item
//          u16 type length, type (UTF-8), u16 name length, name (UTF-8),
//          u32 language, u32 file mode, u64 offset, u64 size, 32-byte SHA-256
//   trailer (64 bytes): u64 index offset, u64 index size, u64 section size,
//          32-byte SHA-256 of the index, then the magic "KVPAYLD2"
//
// All numbers little-endian. The program file is mapped read-only and items
// are used in place, never copied.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace installer {

struct PayloadItem {
    QString type;              ///< resource type, "EXECUTABLE" for every install item
    QString name;              ///< "FILE1", "FILE540", ...
    quint32 language = 1033;
    quint32 mode = 0644;       ///< permission bits of the source file
    quint64 offset = 0;        ///< from the start of the payload section
    quint64 size = 0;
    QByteArray sha256;         ///< 32 bytes
};

class Payload {
public:
    ~Payload();
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    /// Maps @p path and reads the index of its payload section. Never null: a
    /// file without a payload, or with a damaged index, gives an empty item
    /// list and error().
    static std::shared_ptr<const Payload> open(const QString& path);
    /// The running program's own payload (/proc/self/exe), opened once.
    static std::shared_ptr<const Payload> self();

    const std::vector<PayloadItem>& items() const { return items_; }
    /// Why the index could not be read; empty when it was read.
    const QString& error() const { return error_; }
    /// Where the payload section starts in the file (0 when there is none).
    quint64 fileOffset() const { return base_; }

    /// The item of this type and name (both compared without case, as
    /// resource names are), language 1033 preferred; null when absent.
    const PayloadItem* find(const QString& type, const QString& name) const;

    /// The item's bytes in place in the mapping, after checking that the
    /// entry lies inside the file and that its checksum matches. Empty with
    /// @p error set when it cannot be loaded.
    std::optional<std::string_view> load(const PayloadItem& item, QString* error = nullptr) const;

private:
    Payload() = default;
    const char* data_ = nullptr; ///< the whole mapped file
    size_t size_ = 0;
    quint64 base_ = 0;           ///< payload section within the file
    quint64 length_ = 0;
    std::vector<PayloadItem> items_;
    QString error_;
};

/// One item to pack: its resource identity and the file holding its bytes.
struct PackItem {
    QString type = QStringLiteral("EXECUTABLE");
    QString name;
    quint32 language = 1033;
    QString sourcePath;
};

/// Puts @p items into the payload section of the ELF file @p programFile
/// (replacing one it already carries) with the program @p objcopy, then
/// checks that every item reads back. The file is replaced atomically and
/// keeps its mode. Returns an error text, empty on success.
QString packPayload(const QString& programFile, const std::vector<PackItem>& items,
                    const QString& objcopy = QStringLiteral("objcopy"));

/// The name of the payload section.
inline constexpr const char* kPayloadSection = ".kvpayload";

/// Reads a pack list: one item per line, "<name>\t<type>\t<language>\t<path>";
/// empty lines and lines starting with '#' are skipped.
bool readPackList(const QString& listFile, std::vector<PackItem>& out, QString* error);

} // namespace installer
