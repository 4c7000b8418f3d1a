// platform/hosts/smtp_host/smtp_host_sinks.h - the bound sinks of one virtual server and their calls
//
// Reads the enabled bindings of the pre-categorisation event for one SMTP virtual
// server, creates each binding's sink once through COM (by ProgID or "{CLSID}"), hands
// it the binding's sink properties through IPersistPropertyBag::Load, and keeps it when
// IEventIsCacheable::IsCacheable answers S_OK; a sink that is not cacheable is created
// and loaded anew for every message. Per message the sinks run in binding order, each on
// the content the previous one left; a sink's failure (an error HRESULT or an exception)
// discards what that sink did and is logged, the others go on.
// Calls may come from many threads at once (the sinks are called concurrently, as the
// SMTP service calls them); the list of sinks is fixed after load.
// Failures: load fails only when the binding store cannot be read; a binding whose sink
//   cannot be created, or has no IMailTransportOnPreCategorize, is logged and skipped.
//   Log lines are platform diagnostics: "smtp_host: <queue id>: sink <class>: <what>: <hr>".
#pragma once

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/result.h"
#include "platform/com/unknown.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/smtp/mail_msg.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform::hosts::smtp {

class SinkHost {
public:
  struct Settings {
    std::string machineRoot;
    LONG instance = 1;
  };

  // The calling thread must be in the multithreaded apartment; so must the threads that
  // call run.
  static Result<std::unique_ptr<SinkHost>> load(const Settings& settings);
  SinkHost(const SinkHost&) = delete;
  SinkHost& operator=(const SinkHost&) = delete;
  ~SinkHost(); // releases the cached sinks

  // The second form takes the request's content over (the rest of it stays), so that the
  // worker holds no copy of its own beside the message object's. The sinks' messages
  // read a spool and write working copies on disk: a spooled request gets a spooled
  // answer; a content in memory is spooled first (below the temp path) and answered in
  // memory.
  SinkResponse run(const SinkRequest& request);
  SinkResponse run(SinkRequest&& request);

  size_t sinkCount() const { return sinks_.size(); }
  // Sink objects made so far (load included).
  size_t objectsCreated() const { return created_.load(); }

private:
  struct Bound {
    platform::smtp::EventBinding binding;
    CLSID clsid{};
    platform::com::ComPtr<IMailTransportOnPreCategorize> cached; // null: one per message
  };

  SinkHost() = default;
  // A new, loaded sink of the binding, and whether it may be kept.
  Result<platform::com::ComPtr<IMailTransportOnPreCategorize>> create(const Bound& bound,
                                                                       bool* cacheable);
  SinkResponse runSpooled(const SinkRequest& request);

  std::vector<Bound> sinks_;
  std::atomic<size_t> created_{0};
};

} // namespace platform::hosts::smtp
