// gateway/config/snapin/SnapinNodes.cpp - reading and saving the gateway's nodes from the pages

#include "gateway/config/snapin/SnapinNodes.h"

#include "gateway/config/GatewaySettings.h"

#include "gateway/sink/GatewayNodes.h"

#include "common/ExecutionTrace.h"

#include "platform/directory/metabase_adsi.h"

#include <cstdio>

namespace {

// Turns a node name into a metabase path and reads or writes the value there, for one machine and
// virtual server fixed at construction. Save opens a transaction, writes the changes in the order
// given, advances the stamp through WriteUSN and commits; each earlier return on a failure leaves
// the transaction uncommitted. Save shows no message itself: ReportSaveFailure puts a node and an
// error into one.
constexpr char kNodePathFormat[] = "IIS://%s%s/%s";
constexpr char kSaveFailed[] = "The setting %s could not be saved (error 0x%08x). Nothing was "
                               "written; your change is kept so that you can save it again.";

} // namespace

SnapinNodes::SnapinNodes(std::string machine, std::string metabasePath)
    : machine_(std::move(machine)), path_(std::move(metabasePath)) {}

std::string SnapinNodes::NodePath(const char *node) const {
  // This call only measures. For machine "web", path "/SmtpSvc/1" and node "N" it gives 21; the
  // buffer gets 22 for the NUL of the second call, and the resize drops that again.
  int length = std::snprintf(nullptr, 0, kNodePathFormat, machine_.c_str(), path_.c_str(), node);
  std::string path(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(path.data(), path.size(), kNodePathFormat, machine_.c_str(), path_.c_str(), node);
  path.resize(static_cast<size_t>(length));
  return path;
}

HRESULT SnapinNodes::ReadGatewayProperty(const char *node, std::string &value) const {
  return ReadNodeValue(NodePath(node), value);
}

HRESULT SnapinNodes::WriteGatewayProperty(const char *node, const std::string &value) const {
  return WriteNodeValue(NodePath(node), value);
}

HRESULT SnapinNodes::WriteUSN() const {
  // Stays empty when no stamp can be read; NextUSN then starts from the empty text, and only the
  // write decides the result.
  std::string previous;
  (void)ReadGatewayProperty(kNodeUSN, previous);
  return WriteGatewayProperty(kNodeUSN, NextUSN(previous));
}

HRESULT SnapinNodes::Save(const GatewayChanges &changes, std::string *failedNode) const {
  if (failedNode)
    failedNode->clear();
  if (changes.empty())
    return S_OK;
  auto transaction = platform::directory::MetabaseTransaction::begin(machine_);
  if (!transaction)
    return transaction.code();
  for (const auto &[node, value] : changes) {
    if (HRESULT hr = WriteGatewayProperty(node, value); FAILED(hr)) {
      if (failedNode)
        *failedNode = node;
      return hr; // rolled back
    }
  }
  if (HRESULT hr = WriteUSN(); FAILED(hr)) {
    if (failedNode)
      *failedNode = kNodeUSN;
    return hr;
  }
  // A failed commit belongs to no single node, so failedNode stays empty here.
  auto committed = transaction->commit();
  return committed ? S_OK : committed.code();
}

void ReportSaveFailure(const std::string &node, HRESULT hr) {
  Trace(0, kSaveFailed, node.c_str(), static_cast<unsigned>(hr));
}
