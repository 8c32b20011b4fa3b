#include "cups_requests.h"

#include <algorithm>
#include <cstdio>

namespace dellisor {

ipp_t* newRequest(ipp_op_t op, const std::string& uri)
{
    ipp_t* req = ippNewRequest(op);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
}

bool succeeded(ipp_t* resp)
{
    return resp && ippGetStatusCode(resp) < IPP_STATUS_REDIRECTION_OTHER_SITE;
}

std::string stringOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
    return s ? s : "";
}

// The library has no log of its own: lines go to the host's stderr (its
// journal when it runs as a service).
void logLine(const std::string& text)
{
    std::fprintf(stderr, "dellisor: %s\n", text.c_str());
}

std::string lastError()
{
    const char* s = cupsLastErrorString();
    return s && *s ? s : "no answer from cupsd";
}

// job-hold-until values are keywords ("no-hold", "indefinite", "night", ...)
// or names (a time of day).
void addHoldDefault(ipp_t* req, const std::string& value)
{
    const bool keyword = !value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    ippAddString(req, IPP_TAG_PRINTER, keyword ? IPP_TAG_KEYWORD : IPP_TAG_NAME,
                 "job-hold-until-default", nullptr, value.c_str());
}

} // namespace dellisor
