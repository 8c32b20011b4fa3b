#pragma once
// Small helpers of the CUPS adapter: requests to cupsd and the library's log.

#include <cups/cups.h>

#include <string>

namespace dellisor {

/// A request about @p uri (a printer or job address), sent as this user.
ipp_t* newRequest(ipp_op_t op, const std::string& uri);
/// True when cupsd answered and said yes.
bool succeeded(ipp_t* resp);
/// The first text value of attribute @p name, or an empty text.
std::string stringOf(ipp_t* ipp, const char* name);
/// One line to the host's standard error.
void logLine(const std::string& text);
/// What libcups says of the last request.
std::string lastError();
/// Adds job-hold-until-default @p value with the right value tag.
void addHoldDefault(ipp_t* req, const std::string& value);

} // namespace dellisor
