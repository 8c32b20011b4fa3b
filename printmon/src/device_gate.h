#pragma once
// The device gate of a watched queue: while the monitor watches a printer,
// its device address is replaced by one that runs the "dellisor" backend,
//
//   dellisor:/<monitor token>/<original hold default>/<original address>
//
// or, when the original address names a user (and maybe a password),
//
//   dellisor://<user:password>@<monitor token>/<hold default>/<address without them>
//
// so that cupsd hides the credentials in what it shows of the gated address
// (it shows no user part of any address) as it hid them in the original, and
// the backend still gets them whole.
//
// The backend hands a job's data to the original address's backend only
// when the monitor that owns the token says that it held and reported this
// run of the job and that the job has been released since (asked over an
// abstract local socket named after the token). Any other answer, or none,
// makes the backend hold the job. Everything needed to put the queue back is
// in the address itself (credentials in the form cupsd hides, so they are
// read back from its printer file), so a queue left gated by a monitor that
// crashed can still be restored.

#include <cstdint>
#include <map>
#include <string>

namespace dellisor {

/// The scheme of gated device addresses, and the backend's file name.
inline constexpr char kGateScheme[] = "dellisor";

struct GatedAddress {
    std::string token;         ///< names the monitor that decides (hex digits)
    std::string holdDefault;   ///< the queue's job-hold-until-default before
    std::string original;      ///< the queue's device address before, whole
};

/// The gated device address for @p a.
std::string gateDeviceUri(const GatedAddress& a);

/// Splits a gated device address. False when @p uri is not one (or is
/// malformed: bad token, empty original, original that is itself gated).
bool parseGatedUri(const std::string& uri, GatedAddress& out);

/// The abstract socket name (without its leading zero byte) on which the
/// monitor with @p token answers the backend.
std::string gateSocketName(const std::string& token);

/// The request the backend sends and the answers it accepts.
std::string gateRequest(uint32_t jobId);
inline constexpr char kGateYes[] = "print\n";
inline constexpr char kGateNo[] = "hold\n";

/// True when @p uri names a user ("scheme://user[:password]@host/...").
/// cupsd never shows a password back, so such a queue could not be put back
/// as it was.
bool uriHasCredentials(const std::string& uri);

/// @p uri without its user part: what cupsd shows of a device address.
std::string withoutCredentials(const std::string& uri);

/// True when @p uri has an authority ("scheme://...") that could hold a user
/// part cupsd does not show.
bool mayHoldCredentials(const std::string& uri);

/// The device addresses stored in cupsd's printer file (printers.conf):
/// queue name -> address as written, credentials included. Empty when the
/// file cannot be read (only root may read it).
std::map<std::string, std::string> storedDeviceUris(const std::string& printersConf);

/// The whole device address of a queue from what cupsd shows (@p shown) and
/// what its printer file holds (@p stored, empty when absent). False when the
/// whole address cannot be known: the file is not written yet or is older
/// than the shown address (cupsd writes it some seconds after a change).
bool wholeDeviceUri(const std::string& shown, const std::string& stored, std::string& out);

/// Whether cupsd lets a queue print to the file address @p uri: with
/// FileDevice off only to /dev/null.
bool fileAddressAllowed(const std::string& uri, bool fileDevice);

} // namespace dellisor
