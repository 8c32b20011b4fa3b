#pragma once
// The terminal's payment gateway records (MemTable_Gateways) and the gateway
// file that keeps them (<ProgramFolder>Data/KiostarGateways.KConfig).
//
// At most two records matter: GatewayNumber 1 (primary) and 2 (backup).
// Every look-up that picks credentials for a charge goes by GatewayNumber:
// the same GatewayID on both records would otherwise charge the backup with
// the primary's merchant. Everything runs on the GUI thread.
//
// The gateway file, format version 1 (all integers little-endian):
//   8 bytes   magic "KVGWTAB1"
//   2 bytes   format version (1)
//   2 bytes   field count F
//   F field definitions, in the table's field order:
//     1 byte    type: 1 = 32-bit integer, 2 = text (UTF-8), 3 = Boolean
//     2 bytes   field size in characters (text; 0 otherwise)
//     1 byte    flags: bit 0 = secret (the value is sealed by the secret box)
//     1 byte    name length N (1-64), then N bytes of ASCII name
//   4 bytes   record count R (at most 1000)
//   R records, each holding F values in the order of the definitions:
//     integer: 4 bytes (two's complement); Boolean: 1 byte, 0 or 1;
//     text: 4-byte length L (at most 65536), then L bytes of UTF-8.
//   4 bytes   CRC-32 (IEEE 802.3, as zlib's crc32) of every byte before it.
// The file carries its own field definitions: loading matches fields by
// name, skips fields it does not know and leaves the fields the file lacks
// at their defaults. Secrets (Password, CertificatePass) are stored sealed
// ("kvsb1:...") with the machine key, which root and the group korvellin may
// read, so every account that runs the venue's programs reads the same file;
// the sealed text is not cut to the field size. A secret read in plain form
// (from an older file) is taken and the file is rewritten sealed at once; a
// sealed value that does not open is an error, never plain text. The file is
// written atomically with mode 0600. A file whose structure is damaged (bad
// magic, newer version, truncated, wrong checksum, bad field) leaves the
// table empty, is kept aside as "<file>.bad-<time>" with its bytes unchanged,
// and is reported. A sealed secret that does not open (no key, another
// machine's key, an account outside the group) says nothing about the file:
// the table stays empty, the file stays where it is, and writes are refused
// until a load succeeds, so that the records are not overwritten.

#include "kv/payment/charge.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {
class SecretBox;
}

namespace kiostar {

struct GatewayRecord {
    int GatewayNumber = 0;      ///< 1 primary, 2 backup
    int GatewayID = 0;          ///< index of the gateway choice
    QString GatewayName;        ///< display text at save time (for readers)
    QString CurrencyCode;
    QString Username;
    QString Password;           ///< secret
    int PayPalMode = 0;         ///< 1 Standard, 2 Pro, 3 Express Checkout
    QString PayPalPort;
    QString Certificate;
    QString CertificatePass;    ///< secret
    bool AddSpecialField = false;
    QString SpecialField;
    bool AddConfigField = false;
    QString ConfigField;
    bool ChangeGateway = false;
    QString ChangeGatewayURL;
    bool GatewayEnabled = false;

    bool operator==(const GatewayRecord&) const = default;
};

/// The 75 gateway choices by index (the GatewayID stored for each).
const QStringList& GatewayChoices();
/// The card-charge kit's identifier of choice @p gatewayId (2 is sent as 1).
int KitGatewayIdentifier(int gatewayId);

/// Why a record cannot be stored; empty when it can. ChangeGatewayURL must
/// be an https address when ChangeGateway is set.
QString ValidateGatewayRecord(const GatewayRecord& record);

/// The merchant data a charge through @p record uses.
kv::payment::Merchant MerchantOf(const GatewayRecord& record);

/// MemTable_Gateways: records in the order they were saved.
class GatewayTable {
public:
    const std::vector<GatewayRecord>& records() const { return records_; }
    bool empty() const { return records_.empty(); }
    void clear() { records_.clear(); }

    /// The first record with @p number, or null.
    const GatewayRecord* byNumber(int number) const;
    /// The first record with @p gatewayId, or null (display only: charges
    /// look up by number).
    const GatewayRecord* firstById(int gatewayId) const;
    /// Replaces the record with the same GatewayNumber (the first found is
    /// removed) and appends @p record at the end.
    void save(GatewayRecord record);
    /// Sets GatewayEnabled of the record @p number; false when there is none.
    bool setEnabled(int number, bool enabled);
    /// Appends as it stands (loading).
    void append(GatewayRecord record) { records_.push_back(std::move(record)); }

    /// A primary record exists and its Username is not empty.
    bool InitialGatewaySetupCheck() const;

private:
    std::vector<GatewayRecord> records_;
};

class GatewayFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A sealed secret of the file does not open with the key at hand: the
/// file's structure is sound and it is left in place.
class GatewayKeyError : public GatewayFileError {
public:
    using GatewayFileError::GatewayFileError;
};

/// The file format alone: bytes to table and back.
namespace gatewayfile {
/// Encodes @p table; @p seal turns a secret into its stored form.
std::string encode(const GatewayTable& table, const std::function<std::string(const std::string&)>& seal);
struct Decoded {
    GatewayTable table;
    bool hadPlainSecrets = false;
};
/// Decodes @p bytes; @p open turns a stored secret into plain text (nullopt
/// when it does not open). Throws GatewayFileError with the reason
/// (GatewayKeyError when only a secret does not open).
Decoded decode(std::string_view bytes,
               const std::function<std::optional<std::string>(const std::string&)>& open);
} // namespace gatewayfile

/// The table with its file: load, reload and writes.
class GatewayStore {
public:
    /// @p box seals the secrets (the machine key's box when null).
    explicit GatewayStore(QString path, std::shared_ptr<kv::SecretBox> box = nullptr);
    ~GatewayStore();

    const QString& path() const { return path_; }
    const GatewayTable& table() const { return table_; }

    /// Empties the table and reads the file when it exists. A damaged file
    /// is kept aside, the table stays empty and GatewayFileError says why
    /// (the name it was kept as included). A file whose secrets do not open
    /// stays in place (GatewayKeyError) and writes are refused until a load
    /// succeeds. Plain secrets are sealed and the file rewritten at once.
    void load();
    /// Why writes are refused now (the secrets of the file did not open);
    /// empty when they are not.
    const QString& locked() const { return locked_; }

    /// Stores @p record as its GatewayNumber's record and writes the file;
    /// on failure the table is unchanged and the reason returned.
    QString saveRecord(const GatewayRecord& record);
    /// Sets the enabled flag of record @p number and writes the file.
    /// Returns the reason on failure (nothing changed); a number without a
    /// record changes nothing and is no error.
    QString setEnabled(int number, bool enabled);
    /// Writes @p table as the whole file and takes it (tools).
    QString replaceAll(const GatewayTable& table);

private:
    QString write(const GatewayTable& table);

    QString path_;
    std::shared_ptr<kv::SecretBox> box_;
    GatewayTable table_;
    QString locked_;
};

} // namespace kiostar
