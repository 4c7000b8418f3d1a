// gateway/sink/MetabaseSettings.h - reading the gateway's settings nodes and change stamp
//
// One node per setting under the sink's SMTP virtual server (GatewayNodes.h). The
// stamp is read at every message; the thirteen settings nodes are read, in a fixed
// order, only when it changed. A full read fills fresh records: a read that stops at
// an invalid mode or rule reports "invalid" and its records are not used at all, so a
// message never sees old and new settings mixed.
// Every metabase object the sink opens goes through GatewayADsGetObject, which tests
// may replace to count, record or fail the opens.
// Failures: HRESULTs of ADSI (0x80070003 for a missing node, E_ADS_PROPERTY_NOT_FOUND
//   for a missing value); each failed node read is traced with the node name.
#pragma once

#include "gateway/sink/SmartRules.h"

#include "platform/com/unknown.h"

#include <string>
#include <string_view>

using ADsGetObjectFunction = HRESULT (*)(LPCWSTR path, REFIID riid, void **object);

// Replaces the function every metabase open of the sink uses (null: ADsGetObject).
// Call while no message is being processed.
void SetGatewayADsGetObject(ADsGetObjectFunction function);
// ADsGetObject (or its replacement) on a path written in UTF-8.
HRESULT GatewayADsGetObject(const std::string &path, REFIID riid, void **object);

// Reads the "RouteUserName" of node `node` of the instance into `value`. When the open
// fails `value` is untouched. A node or value that is absent reads as its default (the
// failure is returned, `stampReset` kept); any other failed open or read sets
// `stampReset` to "InitialUSN" so that the next message reads the settings again.
HRESULT GetADGatewayObject(const std::string &machine, const std::string &instance,
                           const char *node, std::string &value, std::string &stampReset);

// Reads the change stamp; traces "qarvUSN = %s".
HRESULT ReadUSN(const std::string &machine, const std::string &instance, std::string &stamp);

// Reads every settings node in order into the given (fresh) records. `invalid` is set
// when a default or mixed mode or a rule is bad: the read ends there with S_OK. The
// result is the internal-domains read's HRESULT; a failure there means nothing read
// may be used. Any other node that is absent or cannot be read leaves its field at its
// missing value; only a failed read resets `stampReset`.
HRESULT ReadADConfigurationData(const std::string &machine, const std::string &instance,
                                int &invalid, DirectionConfig &outbound, DirectionConfig &inbound,
                                std::string &internalDomains, std::string &stampReset);
