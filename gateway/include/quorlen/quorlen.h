/*
 * Quorlen.dll: the access-gateway engine, as its host program sees it.
 *
 * Byte orders: "N" marks an address or port in network order (as it stands
 * in a frame, as inet_addr and htons give it), "H" the plain integer value.
 * Every function is safe to call with null pointers (it does nothing and
 * returns 0), and no exception ever leaves the library.
 */
#ifndef QUORLEN_QUORLEN_H
#define QUORLEN_QUORLEN_H

#include <stdint.h>

#ifdef __cplusplus
#define QUORLEN_NOEXCEPT noexcept
extern "C" {
#else
#define QUORLEN_NOEXCEPT
#endif

/* Opaque engine, one per OpenQuorlen. */
typedef struct GatewayEngine GatewayEngine;

/* Asked about frames of clients that are neither authorised nor white-listed.
 * clientMac points at the 6-byte source MAC in the frame; clientAddressH is
 * the source address, destinationPortH the TCP destination port or 0 when the
 * frame is not TCP. Nonzero lets the frame pass. Runs on an engine thread with
 * no engine lock held. */
typedef int32_t (*AccessCallback)(const uint8_t* clientMac, uint32_t clientAddressH,
                                  uint32_t destinationPortH);

/* Reports a web page request of an authorised client; url and host are valid
 * only during the call. The result is ignored. */
typedef int32_t (*UrlLogCallback)(uint32_t clientAddressN, const char* url, const char* host);

#pragma pack(push, 1)
/* The dial-up phone book with the address of each connected entry. */
typedef struct DialUpList {
    int32_t count;
    char names[32][256];
    uint32_t clientAddressN[32];
} DialUpList;
#pragma pack(pop)

GatewayEngine* OpenQuorlen(const uint8_t* internalMac, uint32_t gatewayAddressN,
                           AccessCallback accessCallback, UrlLogCallback urlLogCallback) QUORLEN_NOEXCEPT;
void CloseQuorlen(GatewayEngine* engine) QUORLEN_NOEXCEPT;
void SetInterfaceAndIpAddress(GatewayEngine* engine, const uint8_t* mac, uint32_t addressN) QUORLEN_NOEXCEPT;
int32_t SetActivityInterval(GatewayEngine* engine, int32_t interval) QUORLEN_NOEXCEPT;
void SetRestrictedBody(GatewayEngine* engine, const char* text) QUORLEN_NOEXCEPT;
void SetSmtpRoaming(GatewayEngine* engine, uint32_t serverAddressH, uint16_t serverPortH,
                    int32_t enable) QUORLEN_NOEXCEPT;
int32_t SetBlockedRedirect(GatewayEngine* engine, uint32_t addressN, uint16_t portN) QUORLEN_NOEXCEPT;
int32_t GetMACAddress(GatewayEngine* engine, uint32_t addressN, uint8_t* macOut) QUORLEN_NOEXCEPT;
int32_t EnableProxy(int32_t on) QUORLEN_NOEXCEPT;
int32_t GetClientTrafficInfo(GatewayEngine* engine, uint32_t addressN, uint32_t* bytesToClient,
                             uint32_t* bytesFromClient) QUORLEN_NOEXCEPT;
int32_t IsInLogList(GatewayEngine* engine, uint32_t clientAddressN, uint16_t clientPortN) QUORLEN_NOEXCEPT;
int32_t IsInRestrictedArea(GatewayEngine* engine, uint32_t clientAddressN, uint16_t clientPortN) QUORLEN_NOEXCEPT;
uint32_t GetProxyRemoteHostByPort(uint16_t clientPortN) QUORLEN_NOEXCEPT;
int32_t GetDialUpList(DialUpList* list) QUORLEN_NOEXCEPT;
int32_t ChangeUserList(GatewayEngine* engine, uint32_t addressN, uint32_t rateToClient,
                       uint32_t rateFromClient, int32_t add) QUORLEN_NOEXCEPT;
int32_t AddUserToUser(GatewayEngine* engine, uint32_t existingAddressN, uint32_t newAddressN) QUORLEN_NOEXCEPT;
int32_t ChangeWhiteIpList(GatewayEngine* engine, uint32_t addressN, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeRemoteWhiteIpList(GatewayEngine* engine, uint32_t addressN, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeWhiteMacList(GatewayEngine* engine, const uint8_t* mac, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeLogRedirectList(GatewayEngine* engine, uint32_t fromH, uint32_t toH,
                              uint16_t portalPortH, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangePortRuleList(GatewayEngine* engine, uint32_t fromN, uint32_t toN,
                           uint16_t firstPortN, uint16_t lastPortN, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeExtList(GatewayEngine* engine, const char* text, int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeCustomPageList(GatewayEngine* engine, const char* pattern, const char* page,
                             int32_t add) QUORLEN_NOEXCEPT;
int32_t ChangeRestrictedList(GatewayEngine* engine, const char* text, int32_t add) QUORLEN_NOEXCEPT;
int32_t EnableNATOnInterface(GatewayEngine* engine, const void* key, int32_t isDialUp,
                             uint32_t dnsServerN) QUORLEN_NOEXCEPT;
void DisableNAT(GatewayEngine* engine) QUORLEN_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
