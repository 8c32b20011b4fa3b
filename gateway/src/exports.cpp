// The library's exported functions. Each one checks its pointers (a null
// pointer does nothing and gives 0), lets no exception out, and hands the
// work to the engine. Only these names leave the library (quorlen.map).

#include "engine.h"
#include "proxy.h"
#include "ras.h"

#include <cstring>

#define QUORLEN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace quorlen;

/// Runs @p f, turning any exception (a failed allocation above all) into
/// @p failure.
template <class R, class F>
R guarded(R failure, F&& f) noexcept
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

} // namespace

QUORLEN_EXPORT GatewayEngine* OpenQuorlen(const uint8_t* internalMac, uint32_t gatewayAddressN,
                                          AccessCallback accessCallback,
                                          UrlLogCallback urlLogCallback) noexcept
{
    return guarded<GatewayEngine*>(nullptr, [&] {
        return openEngine(internalMac, gatewayAddressN, accessCallback, urlLogCallback);
    });
}

QUORLEN_EXPORT void CloseQuorlen(GatewayEngine* engine) noexcept
{
    guarded(false, [&] { return closeEngine(engine); });
}

QUORLEN_EXPORT void SetInterfaceAndIpAddress(GatewayEngine* engine, const uint8_t* mac,
                                             uint32_t addressN) noexcept
{
    if (engine && mac)
        setInterfaceAndIpAddress(*engine, mac, addressN);
}

QUORLEN_EXPORT int32_t SetActivityInterval(GatewayEngine* engine, int32_t interval) noexcept
{
    if (!engine)
        return 0;
    engine->activityInterval.store(interval);
    return interval;
}

QUORLEN_EXPORT void SetRestrictedBody(GatewayEngine* engine, const char* text) noexcept
{
    if (engine && text)
        guarded(0, [&] { setRestrictedBody(*engine, text); return 1; });
}

QUORLEN_EXPORT void SetSmtpRoaming(GatewayEngine* engine, uint32_t serverAddressH,
                                   uint16_t serverPortH, int32_t enable) noexcept
{
    if (engine)
        setSmtpRoaming(*engine, serverAddressH, serverPortH, enable != 0);
}

QUORLEN_EXPORT int32_t SetBlockedRedirect(GatewayEngine* engine, uint32_t addressN,
                                          uint16_t portN) noexcept
{
    if (!engine)
        return 0;
    setBlockedRedirect(*engine, addressN, portN);
    return 1;
}

QUORLEN_EXPORT int32_t GetMACAddress(GatewayEngine*, uint32_t addressN, uint8_t* macOut) noexcept
{
    if (!macOut)
        return 0;
    return guarded(0, [&] { return resolveMacAddress(addressN, macOut) ? 1 : 0; });
}

QUORLEN_EXPORT int32_t EnableProxy(int32_t on) noexcept
{
    proxyTable().enabled.store(on);
    return on;
}

QUORLEN_EXPORT int32_t GetClientTrafficInfo(GatewayEngine* engine, uint32_t addressN,
                                            uint32_t* bytesToClient,
                                            uint32_t* bytesFromClient) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        return getClientTrafficInfo(*engine, addressN, bytesToClient, bytesFromClient) ? 1 : 0;
    });
}

QUORLEN_EXPORT int32_t IsInLogList(GatewayEngine* engine, uint32_t clientAddressN,
                                   uint16_t clientPortN) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] { return isInLogList(*engine, clientAddressN, clientPortN) ? 1 : 0; });
}

QUORLEN_EXPORT int32_t IsInRestrictedArea(GatewayEngine* engine, uint32_t clientAddressN,
                                          uint16_t clientPortN) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        return isInRestrictedArea(*engine, clientAddressN, clientPortN) ? 1 : 0;
    });
}

QUORLEN_EXPORT uint32_t GetProxyRemoteHostByPort(uint16_t clientPortN) noexcept
{
    return guarded(0u, [&] { return proxyTable().remoteHostByPort(clientPortN); });
}

QUORLEN_EXPORT int32_t GetDialUpList(DialUpList* list) noexcept
{
    if (!list)
        return 0;
    return guarded(0, [&] {
        rasMonitor().fill(*list);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeUserList(GatewayEngine* engine, uint32_t addressN,
                                      uint32_t rateToClient, uint32_t rateFromClient,
                                      int32_t add) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        changeUserList(*engine, addressN, rateToClient, rateFromClient, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t AddUserToUser(GatewayEngine* engine, uint32_t existingAddressN,
                                     uint32_t newAddressN) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        addUserToUser(*engine, existingAddressN, newAddressN);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeWhiteIpList(GatewayEngine* engine, uint32_t addressN,
                                         int32_t add) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        changeWhiteIpList(*engine, addressN, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeRemoteWhiteIpList(GatewayEngine* engine, uint32_t addressN,
                                               int32_t add) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        changeRemoteWhiteIpList(*engine, addressN, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeWhiteMacList(GatewayEngine* engine, const uint8_t* mac,
                                          int32_t add) noexcept
{
    if (!engine || !mac)
        return 0;
    return guarded(0, [&] {
        changeWhiteMacList(*engine, mac, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeLogRedirectList(GatewayEngine* engine, uint32_t fromH, uint32_t toH,
                                             uint16_t portalPortH, int32_t add) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        changeLogRedirectList(*engine, fromH, toH, portalPortH, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangePortRuleList(GatewayEngine* engine, uint32_t fromN, uint32_t toN,
                                          uint16_t firstPortN, uint16_t lastPortN,
                                          int32_t add) noexcept
{
    if (!engine)
        return 0;
    return guarded(0, [&] {
        changePortRuleList(*engine, fromN, toN, firstPortN, lastPortN, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeExtList(GatewayEngine* engine, const char* text, int32_t add) noexcept
{
    if (!engine || !text)
        return 0;
    return guarded(0, [&] {
        changeExtList(*engine, text, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeCustomPageList(GatewayEngine* engine, const char* pattern,
                                            const char* page, int32_t add) noexcept
{
    // The page is needed only to add.
    if (!engine || !pattern || (add && !page))
        return 0;
    return guarded(0, [&] {
        changeCustomPageList(*engine, pattern, page ? page : "", add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t ChangeRestrictedList(GatewayEngine* engine, const char* text,
                                            int32_t add) noexcept
{
    if (!engine || !text)
        return 0;
    return guarded(0, [&] {
        changeRestrictedList(*engine, text, add != 0);
        return 1;
    });
}

QUORLEN_EXPORT int32_t EnableNATOnInterface(GatewayEngine* engine, const void* key,
                                            int32_t isDialUp, uint32_t dnsServerN) noexcept
{
    if (!engine || !key)
        return 0;
    return guarded(0, [&] { return enableNat(*engine, key, isDialUp != 0, dnsServerN) ? 1 : 0; });
}

QUORLEN_EXPORT void DisableNAT(GatewayEngine* engine) noexcept
{
    if (engine)
        guarded(0, [&] { disableNat(*engine); return 1; });
}
