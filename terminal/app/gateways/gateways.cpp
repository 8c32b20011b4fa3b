/*
 * Holds the gateway choices, record checks and merchant conversion, the GatewayTable keyed by
 * GatewayNumber, the binary gateway file codec and the GatewayStore that ties the table to its
 * file. encode writes field definitions taken from kFields followed by the records and a CRC-32.
 * decode reads the file's own definitions, matches them to kFields by name and opens sealed
 * secrets through a callback. GatewayStore's changes copy the table, write the copy, and only
 * after a successful write replace table_, so on failure table_ still matches the file. locked_
 * refuses writes after a read or key failure until load runs again.
 */
#include "kiostar/gateways/gateways.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/paths.h"
#include "kv/secretbox.h"

#include <QFileInfo>
#include <QUrl>

#include <array>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kiostar {

const QStringList& GatewayChoices()
{
    // A choice's position in this list is the GatewayID stored for it, and ValidateGatewayRecord
    // bounds GatewayID by the list's size.
    static const QStringList list = {
        "Please Select a Gateway", "PayPal", "Authorize.Net", "eProcessing  ", "GoRealTime (Full-pass)",
        "IBill Processing Plus", "Intellipay ExpertLink", "Iongate", "iTransact RediCharge HTML", "NetBilling",
        "PayFlowPro", "Payready", "NOVA's Viaklix", "USA ePay", "Plug 'n Pay ", "Planet Payment", "MPCS", "RTWare",
        "ECX", "Bank of America", "Innovative Gateway", "Merchant Anywhere (Transaction Central)", "SkipJack",
        "ECHOnline", "3DSI EC-Linx", "TrustCommerce", "PSIGate", "PayFuse XML", "PayFlow Link",
        "Paymentech Orbital Gateway V4.3", "LinkPoint", "Moneris eSelect Plus Canada", "uSight Gateway",
        "Fast Transact", "NetworkMerchants", "Ogone DirectLink", "Concord EFSNet",
        "Payment Resources International PRIGate", "Protx (Depreciated, use SagePay)",
        "Optimal Payments / FirePay Direct Payment", "Merchant Partners", "CyberCash",
        "FirstData / CardService International", "YourPay", "ACH Payments", "Payments Gateway",
        "Cyber Source SOAP API", "eWay (Australia)", "goEmerchant XML", "PayStream (Australia)", "TransFirst eLink",
        "Chase Merchant Services", "PSIGate XML Interface", "NexCommerce", "WorldPay Select Junior Invisible",
        "TransFirst Transaction Central", "Paygea", "Sterling SPOT API", "PayJunction Trinity Gateway", "SECPay",
        "Payment Express PXPost", "Elavon/My Virtual Merchant", "Sage Payment Solutions (Bankcard HTTPS protocol)",
        "SecurePay (Script API/COM Object Interface)", "Moneris eSelect Plus USA", "Beanstream", "Verifi",
        "SagePay Direct (Previously Protx)", "Merchant E-Solutions", "PayLeap Web Services API",
        "PayPoint.net (Previously SECPay)", "Worldpay XML (Direct/Invisible)", "Iveri (South Africa)",
        "PayGate (South Africa, Mauritius)", "eWay (New Zealand, UK and Europe)",
    };
    return list;
}

int KitGatewayIdentifier(int gatewayId)
{
    // Only choice 2 changes: 2 becomes 1, and 5 stays 5.
    return gatewayId == 2 ? 1 : gatewayId;
}

QString ValidateGatewayRecord(const GatewayRecord& r)
{
    // The checks run in order and the first failure's text is returned, so an empty string means
    // the record may be stored.
    if (r.GatewayNumber != 1 && r.GatewayNumber != 2)
        return QStringLiteral("the record number must be 1 (primary) or 2 (backup)");
    if (r.GatewayID < 0 || r.GatewayID >= GatewayChoices().size())
        return QStringLiteral("there is no gateway choice %1").arg(r.GatewayID);
    if (r.ChangeGateway) {
        const QUrl url(r.ChangeGatewayURL, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            return QStringLiteral("the replacement gateway address must be an https address");
    }
    return {};
}

kv::payment::Merchant MerchantOf(const GatewayRecord& r)
{
    // GatewayNumber, GatewayName, PayPalMode, PayPalPort and GatewayEnabled are not copied; the
    // charge gets the rest.
    kv::payment::Merchant m;
    m.gatewayId = r.GatewayID;
    m.login = r.Username.toStdString();
    m.password = r.Password.toStdString();
    m.currency = r.CurrencyCode.toStdString();
    m.certificate = r.Certificate.toStdString();
    m.certificatePass = r.CertificatePass.toStdString();
    m.addSpecialField = r.AddSpecialField;
    m.specialField = r.SpecialField.toStdString();
    m.addConfigField = r.AddConfigField;
    m.configField = r.ConfigField.toStdString();
    m.changeGateway = r.ChangeGateway;
    m.changeGatewayUrl = r.ChangeGatewayURL.toStdString();
    return m;
}

const GatewayRecord* GatewayTable::byNumber(int number) const
{
    for (const GatewayRecord& r : records_)
        if (r.GatewayNumber == number)
            return &r;
    return nullptr;
}

const GatewayRecord* GatewayTable::firstById(int gatewayId) const
{
    for (const GatewayRecord& r : records_)
        if (r.GatewayID == gatewayId)
            return &r;
    return nullptr;
}

void GatewayTable::save(GatewayRecord record)
{
    // Only the first record with the same number is removed, and the loop must stop because erase
    // invalidates the iterator. The saved record always goes to the end, so saving the primary
    // again moves it behind the backup.
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->GatewayNumber == record.GatewayNumber) {
            records_.erase(it);
            break;
        }
    }
    records_.push_back(std::move(record));
}

bool GatewayTable::setEnabled(int number, bool enabled)
{
    for (GatewayRecord& r : records_) {
        if (r.GatewayNumber == number) {
            // Only the first record with the number changes.
            r.GatewayEnabled = enabled;
            return true;
        }
    }
    return false;
}

bool GatewayTable::InitialGatewaySetupCheck() const
{
    const GatewayRecord* primary = byNumber(1);
    // Only the primary, record number 1, counts; a backup alone does not pass.
    return primary && !primary->Username.isEmpty();
}

// --- File format -------------------------------------------------------------

namespace gatewayfile {

namespace {

// Eight characters with no terminating NUL, compared with memcmp against the file's first 8 bytes.
constexpr char kMagic[8] = {'K', 'V', 'G', 'W', 'T', 'A', 'B', '1'};
constexpr uint16_t kVersion = 1;
// Both limits are enforced only when decoding.
constexpr uint32_t kMaxRecords = 1000;
constexpr uint32_t kMaxText = 65536;

// The enumerator value is the type byte written in each field definition.
enum Type : uint8_t { Integer = 1, Text = 2, Boolean = 3 };

struct Field {
    const char* name;
    Type type;
    uint16_t size;
    // Secret fields are passed through the seal and open callbacks when they are not empty.
    bool secret;
};

// The table's fields in their order.
constexpr std::array<Field, 17> kFields = {{
    {"GatewayNumber", Integer, 0, false},
    {"GatewayID", Integer, 0, false},
    {"GatewayName", Text, 250, false},
    {"CurrencyCode", Text, 10, false},
    {"Username", Text, 150, false},
    {"Password", Text, 150, true},
    {"PayPalMode", Integer, 0, false},
    {"PayPalPort", Text, 10, false},
    {"Certificate", Text, 150, false},
    {"CertificatePass", Text, 150, true},
    {"AddSpecialField", Boolean, 0, false},
    {"SpecialField", Text, 150, false},
    {"AddConfigField", Boolean, 0, false},
    {"ConfigField", Text, 150, false},
    {"ChangeGateway", Boolean, 0, false},
    {"ChangeGatewayURL", Text, 150, false},
    {"GatewayEnabled", Boolean, 0, false},
}};

// The indices are positions in kFields. Each of 0 to 16 maps in exactly one of intField, boolField
// and textField, and encode relies on this when it treats every other index as text.
int* intField(GatewayRecord& r, size_t i)
{
    switch (i) {
    case 0: return &r.GatewayNumber;
    case 1: return &r.GatewayID;
    case 6: return &r.PayPalMode;
    default: return nullptr;
    }
}

bool* boolField(GatewayRecord& r, size_t i)
{
    switch (i) {
    case 10: return &r.AddSpecialField;
    case 12: return &r.AddConfigField;
    case 14: return &r.ChangeGateway;
    case 16: return &r.GatewayEnabled;
    default: return nullptr;
    }
}

QString* textField(GatewayRecord& r, size_t i)
{
    switch (i) {
    case 2: return &r.GatewayName;
    case 3: return &r.CurrencyCode;
    case 4: return &r.Username;
    case 5: return &r.Password;
    case 7: return &r.PayPalPort;
    case 8: return &r.Certificate;
    case 9: return &r.CertificatePass;
    case 11: return &r.SpecialField;
    case 13: return &r.ConfigField;
    case 15: return &r.ChangeGatewayURL;
    default: return nullptr;
    }
}

uint32_t crc32(std::string_view data)
{
    // A bitwise CRC-32 with the reflected polynomial 0xEDB88320. 0u - (crc & 1u) is all ones when
    // the low bit is set and zero otherwise, so the polynomial is XORed in only then.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, uint16_t v)
{
    // Little-endian: 0x0102 is written as the bytes 02 01.
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

class Reader {
public:
    explicit Reader(std::string_view data)
        : data_(data)
    {
    }
    std::string_view take(size_t n)
    {
        // Writing the test as remaining size against n avoids overflow from pos_ + n. pos_ never
        // passes the size, so the subtraction cannot wrap.
        if (data_.size() - pos_ < n)
            throw GatewayFileError("the gateway file is cut short");
        const std::string_view out = data_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
    uint16_t u16()
    {
        const std::string_view b = take(2);
        return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
    }
    uint32_t u32()
    {
        const std::string_view b = take(4);
        uint32_t v = 0;
        // The loop starts at b[3], the most significant byte, and ends with b[0] as the low byte.
        for (int k = 3; k >= 0; --k)
            v = (v << 8) | static_cast<uint8_t>(b[k]);
        return v;
    }
    bool atEnd() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

} // namespace

std::string encode(const GatewayTable& table, const std::function<std::string(const std::string&)>& seal)
{
    // The definitions always come from kFields, so a written file describes every field this
    // program knows.
    std::string out(kMagic, sizeof kMagic);
    put16(out, kVersion);
    put16(out, static_cast<uint16_t>(kFields.size()));
    for (const Field& f : kFields) {
        out += static_cast<char>(f.type);
        put16(out, f.size);
        out += static_cast<char>(f.secret ? 1 : 0);
        // The name length is one byte, and decode accepts only 1 to 64.
        out += static_cast<char>(std::strlen(f.name));
        out += f.name;
    }
    put32(out, static_cast<uint32_t>(table.records().size()));
    // Each record is copied because the field accessors need a non-const record.
    for (GatewayRecord r : table.records()) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (int* v = intField(r, i)) {
                // A negative int is stored as its two's complement bits and cast back to int32_t
                // when read.
                put32(out, static_cast<uint32_t>(*v));
            } else if (bool* b = boolField(r, i)) {
                out += static_cast<char>(*b ? 1 : 0);
            } else {
                std::string text = textField(r, i)->toStdString();
                // An empty secret stays empty: there is nothing to hide.
                if (kFields[i].secret && !text.empty())
                    text = seal(text);
                // The length is that of the stored text, so a sealed secret may exceed the field
                // size written in the definition.
                put32(out, static_cast<uint32_t>(text.size()));
                out += text;
            }
        }
    }
    // The checksum covers every byte before it, the header and definitions included.
    put32(out, crc32(out));
    return out;
}

Decoded decode(std::string_view bytes, const std::function<std::optional<std::string>(const std::string&)>& open)
{
    // Magic plus 8 bytes covers the version, the field count and the checksum. Anything else
    // missing makes a later read throw that the file is cut short.
    if (bytes.size() < sizeof kMagic + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        throw GatewayFileError("the file is not a gateway file");
    // The checksum is tested before any parsing, so a truncated or altered file reports the
    // checksum rather than a parse error.
    const std::string_view body = bytes.substr(0, bytes.size() - 4);
    Reader tail(bytes.substr(bytes.size() - 4));
    if (tail.u32() != crc32(body))
        throw GatewayFileError("the gateway file is damaged or cut short (checksum)");

    Reader in(body);
    in.take(sizeof kMagic);
    const uint16_t version = in.u16();
    if (version != kVersion)
        throw GatewayFileError("the gateway file has format version " + std::to_string(version) +
                               ", this program reads version 1");
    struct FileField {
        Type type;
        bool secret;
        int index;   ///< in kFields, -1 when unknown
    };
    std::vector<FileField> fields;
    const uint16_t count = in.u16();
    for (uint16_t n = 0; n < count; ++n) {
        const uint8_t type = in.u8();
        // The size is read only to skip it.
        in.u16();   // size: for readers; stored texts may be longer (sealed secrets)
        const uint8_t flags = in.u8();
        const uint8_t nameLength = in.u8();
        if (type < Integer || type > Boolean || nameLength == 0 || nameLength > 64)
            throw GatewayFileError("the gateway file has a bad field definition");
        const std::string name(in.take(nameLength));
        FileField f{static_cast<Type>(type), (flags & 1) != 0, -1};
        // A field with an unknown name keeps index -1, but its values are still read so later
        // fields stay aligned. A name listed twice maps both definitions to one member, and the
        // later value wins.
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (name == kFields[i].name) {
                if (kFields[i].type != f.type)
                    throw GatewayFileError("the gateway file's field " + name + " has the wrong type");
                f.index = static_cast<int>(i);
            }
        }
        fields.push_back(f);
    }
    const uint32_t rows = in.u32();
    // The count is checked before any record is read.
    if (rows > kMaxRecords)
        throw GatewayFileError("the gateway file holds too many records");
    Decoded out;
    for (uint32_t row = 0; row < rows; ++row) {
        GatewayRecord r;
        for (const FileField& f : fields) {
            switch (f.type) {
            case Integer: {
                const int32_t v = static_cast<int32_t>(in.u32());
                if (f.index >= 0)
                    *intField(r, static_cast<size_t>(f.index)) = v;
                break;
            }
            case Boolean: {
                const uint8_t v = in.u8();
                // Only 0 and 1 are accepted.
                if (v > 1)
                    throw GatewayFileError("the gateway file has a bad Boolean value");
                if (f.index >= 0)
                    *boolField(r, static_cast<size_t>(f.index)) = v == 1;
                break;
            }
            case Text: {
                const uint32_t length = in.u32();
                // The length limit is checked before take, which also fails when fewer bytes
                // remain.
                if (length > kMaxText)
                    throw GatewayFileError("the gateway file has a text that is too long");
                std::string text(in.take(length));
                // An unknown field's text is read and discarded.
                if (f.index < 0)
                    break;
                if (kFields[static_cast<size_t>(f.index)].secret && !text.empty()) {
                    // An unsealed secret only sets hadPlainSecrets. It is still passed to open,
                    // whose result replaces it, and nullopt from open throws GatewayKeyError for
                    // any stored form.
                    if (!kv::SecretBox::isProtected(text))
                        out.hadPlainSecrets = true;
                    std::optional<std::string> plain = open(text);
                    if (!plain)
                        throw GatewayKeyError(std::string("a sealed ") + kFields[static_cast<size_t>(f.index)].name +
                                               " in the gateway file does not open (damaged, or sealed with another key)");
                    text = std::move(*plain);
                }
                *textField(r, static_cast<size_t>(f.index)) = QString::fromStdString(text);
                break;
            }
            }
        }
        out.table.append(std::move(r));
    }
    // Bytes between the last record and the checksum are rejected.
    if (!in.atEnd())
        throw GatewayFileError("the gateway file has bytes after its last record");
    return out;
}

} // namespace gatewayfile

// --- Store -------------------------------------------------------------------

GatewayStore::GatewayStore(QString path, std::shared_ptr<kv::SecretBox> box)
    : path_(std::move(path))
    , box_(box ? std::move(box) : std::make_shared<kv::SecretBox>(kv::SecretBox::forMachine()))
{
}

GatewayStore::~GatewayStore() = default;

void GatewayStore::load()
{
    // Clearing first means any failure leaves an empty table. A failed earlier lock is lifted here
    // until a new failure sets it again.
    table_.clear();
    locked_.clear();
    const std::string path = path_.toStdString();
    // A missing file gives an empty table with writes allowed.
    if (!QFileInfo::exists(path_))
        return;
    std::string bytes;
    if (!kv::readFile(path, bytes)) {
        // errno is read at once, before later calls can change it.
        const std::string why = std::strerror(errno);
        // A file that exists but cannot be read also blocks writes, so it is not replaced.
        locked_ = QStringLiteral("the gateway file cannot be read");
        throw GatewayFileError("the gateway file " + path + " cannot be read: " + why);
    }
    gatewayfile::Decoded decoded;
    // The lambda stores the secret box's reason here, since decode itself only sees nullopt.
    std::string keyProblem;
    // GatewayKeyError must be caught before GatewayFileError because it derives from it. With the
    // order reversed, a key failure would move a sound file aside.
    try {
        decoded = gatewayfile::decode(bytes, [&](const std::string& stored) -> std::optional<std::string> {
            kv::SecretResult r = box_->unprotect(stored);
            if (!r) {
                keyProblem = r.error();
                return std::nullopt;
            }
            return *r;
        });
    } catch (const GatewayKeyError& e) {
        // The key is missing or another one: the file itself is sound.
        locked_ = QStringLiteral("the gateway file's passwords cannot be opened here; it is left as it is");
        const std::string why = std::string(e.what()) + (keyProblem.empty() ? "" : ": " + keyProblem);
        kv::log::error("Gateway file " + path + ": " + why + "; the file is left in place");
        throw GatewayKeyError(why);
    } catch (const GatewayFileError& e) {
        // keepAside returns an empty name when the file could not be moved, and both messages
        // mention this.
        const std::string kept = kv::keepAside(path);
        kv::log::error("Gateway file " + path + ": " + e.what() +
                       (kept.empty() ? std::string("; it could not be moved aside") : "; kept as " + kept));
        throw GatewayFileError(std::string(e.what()) + (kept.empty() ? "" : " (kept as " + kept + ")"));
    }
    // The table is taken only after the whole file decoded.
    table_ = std::move(decoded.table);
    if (decoded.hadPlainSecrets) {
        // The lock was cleared at the start of load, so this write can go ahead. A failed rewrite
        // is only logged, and the loaded table stays.
        const QString error = write(table_);
        if (error.isEmpty())
            kv::log::info("Gateway file: plain passwords sealed and the file rewritten");
        else
            kv::log::error("Gateway file: plain passwords could not be sealed: " + error.toStdString());
    }
}

QString GatewayStore::write(const GatewayTable& table)
{
    // While locked, nothing is written and the reason is returned as the error.
    if (!locked_.isEmpty())
        return locked_;
    std::string bytes;
    try {
        // An exception from sealing becomes an error text, and the file is left untouched.
        bytes = gatewayfile::encode(table, [this](const std::string& plain) { return box_->protect(plain); });
    } catch (const std::exception& e) {
        return QStringLiteral("the passwords cannot be sealed: ") + QString::fromStdString(e.what());
    }
    // The file is private to the account that runs the terminal. Root
    // (gateway-records run by the operator with sudo) writes it for that
    // account: the replaced file's owner, or the folder's for a new file.
    const std::string path = path_.toStdString();
    kv::WriteResult w;
    struct stat st {};
    // Under root, a file that exists takes its owner from its own stat. Otherwise the folder's
    // stat is used, and if neither stat succeeds the file is written with no owner given.
    if (::geteuid() == 0 &&
        (::stat(path.c_str(), &st) == 0 || ::stat(kv::folderOf(path).c_str(), &st) == 0))
        w = kv::writeFileAtomic(path, bytes, 0600, kv::FileOwner{st.st_uid, st.st_gid});
    else
        w = kv::writeFileAtomic(path, bytes, 0600);
    if (!w)
        return QString::fromStdString(w.message);
    return {};
}

QString GatewayStore::saveRecord(const GatewayRecord& record)
{
    // An invalid record is rejected before anything is written.
    if (const QString invalid = ValidateGatewayRecord(record); !invalid.isEmpty())
        return invalid;
    // The copy is written first, so a failed write leaves table_ as it was.
    GatewayTable next = table_;
    next.save(record);
    if (const QString error = write(next); !error.isEmpty())
        return error;
    table_ = std::move(next);
    return {};
}

QString GatewayStore::setEnabled(int number, bool enabled)
{
    GatewayTable next = table_;
    // A number without a record returns empty without writing.
    if (!next.setEnabled(number, enabled))
        return {};
    if (const QString error = write(next); !error.isEmpty())
        return error;
    table_ = std::move(next);
    return {};
}

QString GatewayStore::replaceAll(const GatewayTable& table)
{
    // Every record is checked before the write, and the first invalid record's reason is returned.
    for (const GatewayRecord& r : table.records())
        if (const QString invalid = ValidateGatewayRecord(r); !invalid.isEmpty())
            return invalid;
    if (const QString error = write(table); !error.isEmpty())
        return error;
    table_ = table;
    return {};
}

} // namespace kiostar
