// platform/hosts/smtp_host/smtp_host_sinks.cpp - the bound sinks of one virtual server and their calls
//
// See the header.

#include "platform/hosts/smtp_host/smtp_host_sinks.h"

#include "platform/base/entry_guard.h"
#include "platform/com/activation.h"
#include "platform/com/property_bag.h"
#include "platform/smtp/mail_message.h"

#include <cstdio>

namespace platform::hosts::smtp {
namespace {

using platform::com::ComPtr;

// The cast to unsigned prints the bits of a failure code, so E_FAIL comes out as 0x80004005; ten
// characters and the terminator fit the buffer.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

void logSink(std::string_view queueId, const std::string& sinkClass, std::string_view what,
             HRESULT hr) {
  platform::diagnostic("smtp_host: " + std::string(queueId.empty() ? "-" : queueId) + ": sink " +
                       sinkClass + ": " + std::string(what) + ": " + hex(hr));
}

} // namespace

// Each binding's sink is made once here even if it will not be kept, so a binding that cannot work
// is dropped at start and not at each message. Survivors keep the order in which the store gave
// them, which is the order runSpooled calls them in.
Result<std::unique_ptr<SinkHost>> SinkHost::load(const Settings& settings) {
  using platform::smtp::bindingGuidText;
  std::string source =
      bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, settings.instance));
  auto bindings = platform::smtp::enabledBindings(
      settings.machineRoot, source, bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE));
  if (!bindings)
    return bindings.failure();
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<SinkHost> host(new SinkHost());
  for (platform::smtp::EventBinding& binding : *bindings) {
    Bound bound;
    bound.binding = std::move(binding);
    auto clsid = platform::com::classIdOf(bound.binding.sinkClass);
    if (!clsid) {
      logSink("-", bound.binding.sinkClass, "unknown class", clsid.code());
      continue;
    }
    bound.clsid = *clsid;
    bool cacheable = false;
    // A sink that is not cacheable is released at the end of this pass but still counts in
    // created_: after three messages its binding has made 1 + 3 = 4 objects.
    auto first = host->create(bound, &cacheable);
    if (!first)
      continue; // logged by create
    if (cacheable)
      bound.cached = std::move(first).value();
    host->sinks_.push_back(std::move(bound));
  }
  return host;
}

// Calls must have ended by now: runWorker joins its threads first, and leaves the apartment only
// after this release.
SinkHost::~SinkHost() {
  for (Bound& bound : sinks_)
    bound.cached.reset();
}

// Runs on the loading thread and, for sinks not kept, on several calling threads at once, so it
// only reads the binding and touches no shared state but the atomic counter. `cacheable` is
// written on success only.
Result<ComPtr<IMailTransportOnPreCategorize>> SinkHost::create(const Bound& bound,
                                                               bool* cacheable) {
  const std::string& name = bound.binding.sinkClass;
  ComPtr<IUnknown> object;
  HRESULT hr = platform::guardEntry("CoCreateInstance", [&] {
    return CoCreateInstance(bound.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            object.putVoid());
  });
  if (FAILED(hr)) {
    logSink("-", name, "not created", hr);
    return fail(hr);
  }
  ++created_;
  ComPtr<IMailTransportOnPreCategorize> sink;
  if (HRESULT got = object.as(sink); FAILED(got)) {
    logSink("-", name, "no IMailTransportOnPreCategorize", got);
    return fail(got);
  }
  ComPtr<IPersistPropertyBag> persist;
  // Properties are optional: a sink without IPersistPropertyBag is used as it was created.
  if (SUCCEEDED(object.as(persist))) {
    ComPtr<platform::com::MemoryPropertyBag> bag = platform::com::createPropertyBag();
    if (!bag)
      return fail(E_OUTOFMEMORY);
    for (const platform::smtp::BindingProperty& p : bound.binding.sinkProperties) {
      platform::com::Variant value = platform::smtp::valueOf(p);
      std::u16string wide = platform::com::utf8ToWide(p.name);
      bag->Write(wide.c_str(), &value);
    }
    HRESULT loaded = platform::guardEntry("IPersistPropertyBag::Load",
                                          [&] { return persist->Load(bag.get(), nullptr); });
    if (FAILED(loaded))
      logSink("-", name, "Load failed", loaded); // the sink is called all the same
  }
  *cacheable = false;
  // IsCacheable is asked after Load, because the answer may depend on the properties. It is
  // compared with S_OK since S_FALSE, which means no, would pass a SUCCEEDED test.
  ComPtr<IEventIsCacheable> cache;
  if (SUCCEEDED(object.as(cache)))
    *cacheable = platform::guardEntry("IEventIsCacheable::IsCacheable",
                                      [&] { return cache->IsCacheable(); }) == S_OK;
  return sink;
}

SinkResponse SinkHost::run(const SinkRequest& request) {
  SinkRequest copy = request;
  return run(std::move(copy));
}

// Needs request.contentFile set. With sinks A, B and C where A changes the content, B fails and C
// only reads, C sees A's content and the answer carries A's.
SinkResponse SinkHost::runSpooled(const SinkRequest& request) {
  SinkResponse response;
  response.id = request.id;
  // Each sink's message reads the content the previous sink left and writes a working
  // copy of its own, so a failed sink leaves nothing behind and nothing is copied for
  // a sink that only reads.
  std::shared_ptr<const platform::smtp::SpoolFile> current = request.contentFile;
  bool changed = false;
  for (const Bound& bound : sinks_) {
    // A local reference: Bound is shared by the calling threads and stays untouched, and a sink
    // made for this message goes at the end of the pass.
    ComPtr<IMailTransportOnPreCategorize> sink = bound.cached;
    if (!sink) {
      bool ignored = false;
      auto made = create(bound, &ignored);
      if (!made)
        continue;
      sink = std::move(made).value();
    }
    ComPtr<platform::smtp::MailMessage> message =
        platform::smtp::MailMessage::create(request.envelope, current);
    if (!message) {
      logSink(request.queueId, bound.binding.sinkClass, "no message object", E_OUTOFMEMORY);
      continue;
    }
    HRESULT hr = platform::guardEntry("OnSyncMessagePreCategorize", [&] {
      return sink->OnSyncMessagePreCategorize(message.get(), nullptr, nullptr);
    });
    if (FAILED(hr)) {
      logSink(request.queueId, bound.binding.sinkClass, "failed, its changes are dropped", hr);
      continue;
    }
    if (message->contentChanged()) {
      // The shared pointer keeps the changed spool alive after its message object is gone.
      current = message->contentFile();
      changed = true;
    }
  }
  if (changed) {
    response.outcome = SinkOutcome::Changed;
    response.contentFile = std::move(current);
  }
  return response;
}

// Takes only the content: id and queueId must stay readable, as the worker uses both after the
// call.
SinkResponse SinkHost::run(SinkRequest&& request) {
  if (request.contentFile)
    return runSpooled(request);
  // A content in memory is spooled first, and the answer comes back in memory.
  auto spool = platform::smtp::SpoolFile::create();
  // A failed create stands in for the append's result, so one test covers both.
  if (auto put = spool ? spool->append(request.content) : Result<void>(spool.failure()); !put) {
    platform::diagnostic("smtp_host: " + request.queueId + ": not spooled, passed on: " +
                         put.detail());
    return SinkResponse{request.id, SinkOutcome::Unchanged, {}};
  }
  // Swapping with an empty vector frees the memory before the sinks run; clear() would keep the
  // capacity.
  std::vector<BYTE>().swap(request.content);
  request.contentFile = std::make_shared<platform::smtp::SpoolFile>(std::move(spool).value());
  SinkResponse response = runSpooled(request);
  if (response.contentFile) {
    const platform::smtp::SpoolFile& file = *response.contentFile;
    response.content.resize(static_cast<size_t>(file.size()));
    auto got = file.readAt(0, response.content);
    // A short read counts as a failure, so a truncated message is never answered as the new
    // content.
    if (!got || *got != response.content.size()) {
      platform::diagnostic("smtp_host: " + request.queueId +
                           ": the sinks' content cannot be read back, passed on");
      return SinkResponse{request.id, SinkOutcome::Unchanged, {}};
    }
    // The worker's link sends the file whenever one is set, so the answer must hold its content in
    // one place only.
    response.contentFile = nullptr;
  }
  return response;
}

} // namespace platform::hosts::smtp
