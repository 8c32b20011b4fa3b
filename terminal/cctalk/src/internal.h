#pragma once
// Helpers shared by the parts of the ccTalk component (not installed).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cctalk::detail {

constexpr uint8_t kHeaderAddressPoll = 253;
constexpr uint8_t kHeaderMasterInhibit = 228;
/// Device texts are kept to this many characters.
constexpr std::size_t kMaxText = 254;

inline std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace cctalk::detail
