// gateway/config/GatewaySettings.h - the gateway's settings nodes as the tools write them
//
// The fourteen settings nodes of one SMTP virtual server with their defaults (the
// binding program creates them in this order and deletes them in this order), the
// binding node, and the operations the tools use on them: creating a node that may
// already exist, deleting one, reading and writing a value, and a save that writes
// the changed values and then a new change stamp in one metabase transaction, so the
// sink sees a save whole or not at all and never a stamp before its values.
// Failures: ADSI HRESULTs (0x800700B7 for a node that exists, 0x80070003 for a missing
//   one); the binding program's operations trace each failure.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct IADsContainer;

struct GatewaySettingRow {
  const char *node;
  const char *defaultValue;
};

inline constexpr size_t kGatewaySettingCount = 14;
extern const GatewaySettingRow kGatewaySettingRows[kGatewaySettingCount];

// The snap-in reads two size nodes under names whose capitals differ; the metabase
// compares names without case, so they reach the same nodes.
inline constexpr const char kNodeMinSizeInboundAsRead[] = "qarvMinSizeTobeCompressedInbound";
inline constexpr const char kNodeMinSizeOutboundAsRead[] = "qarvMinSizeToBeCOmpressedOutbound";

// Creates node `name` (class IIsSmtpDomain) in the container with `value`; a node that
// already exists counts as created and keeps its value. `created`, when given, tells
// whether this call made the node.
HRESULT CreateQarvProperty(IADsContainer *container, const char *name, const std::string &value,
                           bool *created = nullptr);
// Deletes node `name` of the container.
HRESULT DeleteObject(IADsContainer *container, const char *name);

// The value of the node at an ADSI path (either path form); on any failure the value
// is empty and the failure returned.
HRESULT ReadNodeValue(const std::string &path, std::string &value);
// Writes the value of the existing node at an ADSI path.
HRESULT WriteNodeValue(const std::string &path, const std::string &value);

// The value of a node of virtual server `instance` of `machine`; on any failure the
// value is empty and the failure returned.
HRESULT ReadGatewayProperty(const std::string &machine, const std::string &instance,
                            const char *node, std::string &value);
// Writes an existing node's value (a missing node fails: only the binding program
// makes nodes).
HRESULT WriteGatewayProperty(const std::string &machine, const std::string &instance,
                             const char *node, const std::string &value);

// The stamp a save writes: the current time in seconds (low 32 bits, signed decimal),
// or one more than `previous` when that is not older, so every save's stamp is new.
std::string NextUSN(std::string_view previous);
// Writes a new stamp after the last one.
HRESULT WriteUSN(const std::string &machine, const std::string &instance);

// One save: the changed values, then a new stamp, in one transaction. A save without
// changes writes nothing. The first failure rolls the whole save back.
HRESULT SaveGatewaySettings(const std::string &machine, const std::string &instance,
                            const std::vector<std::pair<std::string, std::string>> &changes);
