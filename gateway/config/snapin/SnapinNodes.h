// gateway/config/snapin/SnapinNodes.h - the gateway's nodes of one virtual server, as the pages reach them
//
// The pages and the smart-rules dialog name a virtual server by the machine and the
// metabase path the console handed over, less its first three characters
// ("/SmtpSvc/1"); a node's path is "IIS://<machine><path>/<node>". Reads give the
// node's value; a save writes the changed values and then a new change stamp in one
// metabase transaction, so the sink sees the whole save or none of it, and a node that
// cannot be written (a missing one: only the binding program makes nodes) fails the
// save instead of vanishing.
// Failures: ADSI HRESULTs (0x80070003 for a missing node); Save names the failing node.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <utility>
#include <vector>

using GatewayChanges = std::vector<std::pair<const char *, std::string>>;

class SnapinNodes {
public:
  SnapinNodes(std::string machine, std::string metabasePath);

  std::string NodePath(const char *node) const;
  // On any failure `value` is empty and the failure returned.
  HRESULT ReadGatewayProperty(const char *node, std::string &value) const;
  HRESULT WriteGatewayProperty(const char *node, const std::string &value) const;
  // The stamp after the one stored (see NextUSN in GatewaySettings.h).
  HRESULT WriteUSN() const;
  // The changes, then the stamp, at once; nothing for no changes. On failure nothing is
  // written and `failedNode` (when given) names the node that failed.
  HRESULT Save(const GatewayChanges &changes, std::string *failedNode = nullptr) const;

  const std::string &machine() const { return machine_; }
  const std::string &metabasePath() const { return path_; }

private:
  std::string machine_;
  std::string path_;
};

// Tells the administrator that a save failed (a message box through the trace) and
// which setting it was; the page keeps the change.
void ReportSaveFailure(const std::string &node, HRESULT hr);
