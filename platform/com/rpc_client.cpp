// platform/com/rpc_client.cpp - client connections, remote objects and their proxies
//
// Divisions: the proxy-class registry; the client connection (one per server
// endpoint and process, shared by threads; a waiting caller reads the socket itself
// and hands on the answers of others, and a pinger thread keeps it alive while
// idle); the remote object (identity and reference counts of one server object, with
// its interface proxies); ProxyBase; activation at an endpoint.
// Locks: ClientConnection::mutex_ guards its pending calls and its table of remote
// objects; RemoteObject::mutex_ guards its proxies; the registry and the connection
// cache have one mutex each. A remote object's lock is never held while the
// connection's is taken, nor any lock while a frame is awaited.
// Lifetimes: remote objects hold their connection; the cache holds connections
// weakly, so a connection closes when the last proxy on it goes, and the server then
// lets go of everything that client held. The pinger thread holds no reference: the
// connection's destructor stops and joins it.

#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/security_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/win/machine_root.h"
#include "platform/win/thread_starter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform::com {

// A remote object answers this private IID with itself (the proxy's identity).
DEFINE_GUID(IID_PlimRemoteObject, 0x8D3C5E41, 0x7A2B, 0x4C19, 0x9E, 0x60, 0x13, 0x57, 0x9B, 0xDF,
            0x24, 0x68);

namespace detail {
namespace {

constexpr std::uint32_t kMaxArgumentsSent = 64;
constexpr int kMinPingIntervalMs = 50;
// A thread keeps the buffer of its last answer for the next one up to this size.
constexpr size_t kMaxKeptAnswerBytes = 4u << 20;

// The buffer the calling thread's next answer is read into.
thread_local FrameBytes tSpareAnswer;

void keepForNextAnswer(FrameBytes &payload) {
  if (payload.capacity() > kMaxKeptAnswerBytes || payload.capacity() <= tSpareAnswer.capacity())
    return;
  payload.clear();
  payload.swap(tSpareAnswer);
}

// An answer frame; its buffer goes back to the thread when the answer has been read.
struct Answer : Frame {
  explicit Answer(Frame &&frame) : Frame(std::move(frame)) {}
  Answer(Answer &&) = default;
  Answer &operator=(Answer &&) = default;
  ~Answer() { keepForNextAnswer(payload); }
};

// ---------------------------------------------------------------------------------
// The proxy-class registry.

struct ProxyRegistry {
  std::mutex mutex; // guards factories
  std::vector<std::pair<IID, ProxyFactory>> factories;
};

ProxyRegistry &proxyRegistry() {
  static auto *registry = new ProxyRegistry();
  return *registry;
}

ProxyFactory proxyFactoryFor(REFIID iid) {
  if (iid == IID_IDispatch)
    return [](RemoteObject *owner) -> ProxyBase * {
      return new (std::nothrow) DualProxy<IDispatch>(owner);
    };
  auto &registry = proxyRegistry();
  std::lock_guard lock(registry.mutex);
  for (const auto &[registered, factory] : registry.factories)
    if (registered == iid)
      return factory;
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------
// The client connection.

class ClientConnection final : public ObjectMarshaller,
                               public std::enable_shared_from_this<ClientConnection> {
public:
  ClientConnection(int fd, bool tcp) : socket_(fd, tcp, false) {}
  ~ClientConnection() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    pingWake_.notify_one();
    socket_.shutdown();
    if (pinger_.joinable())
      pinger_.join();
  }

  HRESULT start(const Key *key, long expectedUid) {
    fixSecurity(); // calling out now: the process's level stays as it is
    ClientHello hello;
    hello.key = key;
    hello.principal = ownPrincipal();
    hello.expectedServerUid = expectedUid;
    hello.authnLevel = processAuthnLevel();
    ClientSession session;
    HRESULT hr = clientHandshake(socket_, hello, kHandshakeTimeoutMs, &session);
    if (FAILED(hr))
      return hr;
    if (!session.idleTimeoutMs)
      return S_OK;
    // Pings keep the connection inside the server's idle time-out.
    pingIntervalMs_ = std::max(static_cast<int>(session.idleTimeoutMs / 3), kMinPingIntervalMs);
    lastSent_ = Clock::now();
    return platform::win::startThreadWithOwnIdentity(pinger_, [this] { pingLoop(); }) == 0
               ? S_OK
               : RPC_E_OUT_OF_RESOURCES;
  }

  // Dead, or (while nobody reads) closed by the server: a fresh connection is needed.
  bool isDead() {
    std::lock_guard lock(mutex_);
    if (!dead_ && !reading_ && pending_.empty() && socket_.peerClosed()) {
      socket_.shutdown();
      markDeadLocked();
    }
    return dead_;
  }

  // Sends a request and waits for its answer (at most the call time-out). The caller
  // reads the socket itself while no other caller does, and hands on what it reads
  // for others; so a call's answer reaches its thread without a hop.
  Result<Answer> call(FrameType request, FrameType answer, const Writer &payload) {
    auto pending = std::make_shared<Pending>();
    pending->frame.payload.swap(tSpareAnswer); // what the answer is read into
    std::uint32_t callId;
    {
      std::lock_guard lock(mutex_);
      if (dead_)
        return fail(RPC_E_DISCONNECTED, "rpc: connection lost");
      callId = nextCallId_++;
      if (callId == 0)
        callId = nextCallId_++;
      pending_[callId] = pending;
    }
    HRESULT hr = send(request, callId, payload);
    if (FAILED(hr)) {
      die();
      return fail(hr == RPC_E_SERVER_CANTMARSHAL_DATA ? RPC_E_CLIENT_CANTMARSHAL_DATA
                                                      : RPC_E_DISCONNECTED,
                  "rpc: send failed");
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(callTimeout());
    std::unique_lock lock(mutex_);
    while (!pending->ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        break;
      if (reading_ || dead_) {
        pending->waiting = true;
        pending->done.wait_until(lock, deadline);
        pending->waiting = false;
        continue;
      }
      reading_ = true;
      lock.unlock();
      HRESULT got = socket_.readFrame(&incoming_, static_cast<int>(left.count()), kFrameTimeoutMs,
                                      kMaxFrameBytes);
      lock.lock();
      reading_ = false;
      if (SUCCEEDED(got))
        deliverLocked();
      else if (got != RPC_E_TIMEOUT) {
        socket_.shutdown();
        markDeadLocked();
      }
      handOnReadingLocked();
    }
    if (!pending->ready) {
      pending_.erase(callId);
      return fail(RPC_E_TIMEOUT, "rpc: no answer in time");
    }
    if (FAILED(pending->hr))
      return fail(pending->hr, "rpc: connection lost");
    if (pending->frame.type != answer) {
      lock.unlock();
      die();
      return fail(RPC_E_INVALID_DATA, "rpc: answer of the wrong kind");
    }
    return Answer(std::move(pending->frame));
  }

  void sendRelease(std::uint64_t id, std::uint32_t count) {
    Writer out;
    out.u64(id);
    out.u32(count);
    if (FAILED(send(FrameType::Release, 0, out)))
      die();
  }

  // A malformed answer: this connection cannot be trusted further.
  void die() {
    socket_.shutdown();
    std::lock_guard lock(mutex_);
    markDeadLocked();
  }

  // Called by a remote object's destructor.
  void forget(RemoteObject *object, std::uint64_t id, std::uint32_t serverReferences);

  HRESULT exportObject(IUnknown *object, std::uint64_t *id) override;
  HRESULT importObject(std::uint64_t id, bool wantDispatch, IUnknown **object) override;

private:
  using Clock = std::chrono::steady_clock;

  struct Pending {
    std::condition_variable done;
    bool ready = false;
    bool waiting = false; // its caller waits on `done` (not still sending)
    HRESULT hr = S_OK;
    Frame frame;
  };

  HRESULT send(FrameType type, std::uint32_t callId, const Writer &payload) {
    HRESULT hr = socket_.writePayload(type, callId, payload);
    if (pingIntervalMs_ > 0) {
      std::lock_guard lock(mutex_);
      lastSent_ = Clock::now();
    }
    return hr;
  }

  // Gives the frame just read to its caller; one whose caller gave up is dropped.
  void deliverLocked() {
    auto found = pending_.find(incoming_.callId);
    if (found == pending_.end())
      return;
    Pending &pending = *found->second;
    pending.frame.type = incoming_.type;
    pending.frame.callId = incoming_.callId;
    pending.frame.payload.swap(incoming_.payload);
    if (incoming_.payload.capacity() > kMaxKeptAnswerBytes)
      FrameBytes().swap(incoming_.payload);
    pending.ready = true;
    pending.done.notify_one();
    pending_.erase(found);
  }

  // Wakes one caller still waiting, to read next. Only one that waits: a caller still
  // sending would miss the wake, and while it is stuck sending (the server stuck
  // answering someone nobody reads for) the callers that wait would wait for good. A
  // caller that has not come to wait yet finds nobody reading and reads itself.
  void handOnReadingLocked() {
    for (auto &[id, pending] : pending_) {
      if (!pending->ready && pending->waiting) {
        pending->done.notify_one();
        return;
      }
    }
  }

  // Sends a ping when nothing went out for a ping interval.
  void pingLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !dead_) {
      auto due = lastSent_ + std::chrono::milliseconds(pingIntervalMs_);
      if (Clock::now() < due) {
        pingWake_.wait_until(lock, due);
        continue;
      }
      lock.unlock();
      HRESULT hr = socket_.writeFrame(FrameType::Ping, 0, std::span<const std::uint8_t>());
      lock.lock();
      lastSent_ = Clock::now();
      if (FAILED(hr)) {
        socket_.shutdown();
        markDeadLocked();
      }
    }
  }

  void markDeadLocked() {
    dead_ = true;
    for (auto &[id, pending] : pending_) {
      pending->hr = RPC_E_DISCONNECTED;
      pending->ready = true;
      pending->done.notify_one();
    }
    pending_.clear();
    pingWake_.notify_one();
  }

  FrameSocket socket_;
  int pingIntervalMs_ = -1; // set before the pinger starts
  std::thread pinger_;
  std::mutex mutex_; // guards everything below (and RemoteObject::serverReferences)
  std::condition_variable pingWake_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::uint32_t nextCallId_ = 1;
  bool dead_ = false;
  bool stopping_ = false;
  bool reading_ = false; // a caller reads the socket now
  Frame incoming_;       // the reading caller's, while reading_
  Clock::time_point lastSent_{};
  std::unordered_map<std::uint64_t, RemoteObject *> remotes_;
};

// ---------------------------------------------------------------------------------
// The remote object.

class RemoteObject final : public IUnknown {
public:
  RemoteObject(std::shared_ptr<ClientConnection> connection, std::uint64_t id, bool isDispatch)
      : connection_(std::move(connection)), id_(id), knownDispatch_(isDispatch) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv)
      return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_PlimRemoteObject) {
      AddRef();
      *ppv = static_cast<IUnknown *>(this);
      return S_OK;
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto &[iid, proxy] : proxies_) {
        if (iid == riid) {
          AddRef();
          *ppv = proxy->interfacePointer();
          return S_OK;
        }
      }
    }
    ProxyFactory factory = proxyFactoryFor(riid);
    if (!factory)
      return E_NOINTERFACE; // not an automation interface this process can call
    if (!(riid == IID_IDispatch && knownDispatch_)) {
      Writer out;
      out.u64(id_);
      out.guid(riid);
      auto answer = connection_->call(FrameType::Query, FrameType::Queried, out);
      if (!answer)
        return answer.code();
      Reader in(answer->payload);
      auto hr = static_cast<HRESULT>(in.u32());
      if (!in.ok() || !in.atEnd()) {
        connection_->die();
        return RPC_E_INVALID_DATA;
      }
      if (FAILED(hr))
        return hr;
    }
    std::unique_ptr<ProxyBase> made(factory(this));
    if (!made)
      return E_OUTOFMEMORY;
    std::lock_guard lock(mutex_);
    for (const auto &[iid, proxy] : proxies_) {
      if (iid == riid) { // another thread made it meanwhile
        AddRef();
        *ppv = proxy->interfacePointer();
        return S_OK;
      }
    }
    try {
      proxies_.emplace_back(riid, std::move(made));
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    AddRef();
    *ppv = proxies_.back().second->interfacePointer();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
      delete this;
    return left;
  }

  // A reference unless the object is already on its way out.
  bool tryAddRef() {
    ULONG count = refs_.load();
    while (count != 0)
      if (refs_.compare_exchange_weak(count, count + 1))
        return true;
    return false;
  }

  std::uint64_t id() const { return id_; }
  ClientConnection *connection() const { return connection_.get(); }
  std::uint32_t serverReferences = 1; // guarded by the connection's mutex

  HRESULT invoke(REFIID iid, DISPID member, WORD flags, DISPPARAMS *params, VARIANT *result,
                 EXCEPINFO *exception, UINT *argError);
  HRESULT getIds(LPOLESTR *names, UINT count, DISPID *dispids);

private:
  ~RemoteObject() {
    proxies_.clear();
    connection_->forget(this, id_, serverReferences);
  }

  std::shared_ptr<ClientConnection> connection_;
  const std::uint64_t id_;
  const bool knownDispatch_;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_; // guards proxies_
  std::vector<std::pair<IID, std::unique_ptr<ProxyBase>>> proxies_;
};

void ClientConnection::forget(RemoteObject *object, std::uint64_t id,
                              std::uint32_t serverReferences) {
  bool dead;
  {
    std::lock_guard lock(mutex_);
    auto found = remotes_.find(id);
    if (found != remotes_.end() && found->second == object)
      remotes_.erase(found);
    serverReferences = object->serverReferences;
    dead = dead_;
  }
  if (!dead)
    sendRelease(id, serverReferences);
}

HRESULT ClientConnection::exportObject(IUnknown *object, std::uint64_t *id) {
  ComPtr<IUnknown> remote;
  if (FAILED(object->QueryInterface(IID_PlimRemoteObject, remote.putVoid())))
    return RPC_E_CLIENT_CANTMARSHAL_DATA; // only a server's own objects can go back to it
  auto *mine = static_cast<RemoteObject *>(remote.get());
  if (mine->connection() != this)
    return RPC_E_CLIENT_CANTMARSHAL_DATA;
  *id = mine->id();
  return S_OK;
}

HRESULT ClientConnection::importObject(std::uint64_t id, bool wantDispatch, IUnknown **object) {
  *object = nullptr;
  RemoteObject *remote = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto found = remotes_.find(id);
    if (found != remotes_.end() && found->second->tryAddRef()) {
      remote = found->second;
      ++remote->serverReferences;
    } else {
      remote = new (std::nothrow) RemoteObject(shared_from_this(), id, wantDispatch);
      if (!remote)
        return E_OUTOFMEMORY;
      remotes_[id] = remote;
    }
  }
  HRESULT hr = remote->QueryInterface(wantDispatch ? IID_IDispatch : IID_IUnknown,
                                      reinterpret_cast<void **>(object));
  remote->Release();
  return hr;
}

namespace {

// Moves `value` into what a BYREF argument points at, freeing what was there.
HRESULT assignThroughReference(VARIANT &argument, Variant &value) {
  VARTYPE base = argument.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    VariantClear(argument.pvarVal);
    return value.detach(argument.pvarVal);
  }
  if (value.vt != base) {
    HRESULT hr = value.changeType(base);
    if (FAILED(hr))
      return hr;
  }
  if (base & VT_ARRAY) {
    SafeArrayDestroy(*argument.pparray);
    *argument.pparray = value.parray;
  } else if (base == VT_BSTR) {
    SysFreeString(*argument.pbstrVal);
    *argument.pbstrVal = value.bstrVal;
  } else if (base == VT_DISPATCH || base == VT_UNKNOWN) {
    if (*argument.ppunkVal)
      (*argument.ppunkVal)->Release();
    *argument.ppunkVal = value.punkVal;
  } else {
    size_t size = 0;
    switch (base) {
    case VT_I1:
    case VT_UI1: size = 1; break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: size = 2; break;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: size = 8; break;
    default: size = 4; break;
    }
    std::memcpy(argument.byref, &value.llVal, size);
  }
  value.vt = VT_EMPTY; // the referent owns it now
  return S_OK;
}

HRESULT readExceptionInfo(Reader &in, ObjectMarshaller *objects, EXCEPINFO *exception) {
  WORD code = in.u16();
  SCODE scode = in.i32();
  DWORD context = in.u32();
  Variant texts[3];
  for (auto &text : texts) {
    HRESULT hr = readValue(in, &text, objects);
    if (FAILED(hr) || text.vt != VT_BSTR)
      return RPC_E_INVALID_DATA;
  }
  if (!in.ok())
    return RPC_E_INVALID_DATA;
  if (exception) {
    *exception = EXCEPINFO{};
    exception->wCode = code;
    exception->scode = scode;
    exception->dwHelpContext = context;
    exception->bstrSource = texts[0].bstrVal;
    exception->bstrDescription = texts[1].bstrVal;
    exception->bstrHelpFile = texts[2].bstrVal;
    for (auto &text : texts)
      text.vt = VT_EMPTY;
  }
  return S_OK;
}

} // namespace

HRESULT RemoteObject::invoke(REFIID iid, DISPID member, WORD flags, DISPPARAMS *params,
                             VARIANT *result, EXCEPINFO *exception, UINT *argError) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params)
    params = &none;
  if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
      params->cNamedArgs > params->cArgs)
    return E_INVALIDARG;
  if (params->cArgs > kMaxArgumentsSent)
    return DISP_E_BADPARAMCOUNT;
  Writer out(true); // the arguments stay until the call has gone
  out.u64(id_);
  out.guid(iid);
  out.i32(member);
  out.u16(flags);
  out.u8(result ? 1 : 0);
  out.u32(LOCALE_USER_DEFAULT);
  out.u32(params->cArgs);
  out.u32(params->cNamedArgs);
  for (UINT i = 0; i < params->cNamedArgs; ++i)
    out.i32(params->rgdispidNamedArgs[i]);
  for (UINT i = 0; i < params->cArgs; ++i) {
    const VARIANT &argument = params->rgvarg[i];
    bool reference = (argument.vt & VT_BYREF) != 0;
    out.u8(reference ? 1 : 0);
    if (reference)
      out.u16(argument.vt);
    HRESULT hr = writeValue(out, argument, connection_.get());
    if (FAILED(hr)) {
      if (argError)
        *argError = i;
      return hr == RPC_E_SERVER_CANTMARSHAL_DATA ? RPC_E_CLIENT_CANTMARSHAL_DATA : hr;
    }
  }
  auto answer = connection_->call(FrameType::Invoke, FrameType::Result, out);
  if (!answer)
    return answer.code();

  Reader in(answer->payload);
  auto hr = static_cast<HRESULT>(in.u32());
  UINT error = in.u32();
  std::uint8_t hasResult = in.u8();
  Variant value;
  HRESULT decoded = in.ok() ? S_OK : RPC_E_INVALID_DATA;
  if (SUCCEEDED(decoded) && hasResult)
    decoded = readValue(in, &value, connection_.get());
  std::uint32_t references = in.u32();
  if (!in.ok() || references > params->cArgs)
    decoded = RPC_E_INVALID_DATA;
  for (std::uint32_t i = 0; i < references && SUCCEEDED(decoded); ++i) {
    std::uint32_t index = in.u32();
    Variant update;
    decoded = in.ok() ? readValue(in, &update, connection_.get()) : RPC_E_INVALID_DATA;
    if (SUCCEEDED(decoded) && (index >= params->cArgs || !(params->rgvarg[index].vt & VT_BYREF)))
      decoded = RPC_E_INVALID_DATA;
    if (SUCCEEDED(decoded))
      decoded = assignThroughReference(params->rgvarg[index], update);
  }
  std::uint8_t hasException = in.u8();
  if (SUCCEEDED(decoded) && in.ok() && hasException)
    decoded = readExceptionInfo(in, connection_.get(), exception);
  if (FAILED(decoded) || !in.ok() || !in.atEnd()) {
    if (decoded != DISP_E_TYPEMISMATCH && decoded != DISP_E_OVERFLOW)
      connection_->die();
    return FAILED(decoded) ? decoded : RPC_E_INVALID_DATA;
  }
  if (argError)
    *argError = error;
  if (result) {
    VariantClear(result);
    value.detach(result);
  }
  return hr;
}

HRESULT RemoteObject::getIds(LPOLESTR *names, UINT count, DISPID *dispids) {
  if (!names || !dispids || count == 0 || !names[0])
    return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i)
    dispids[i] = DISPID_UNKNOWN;
  std::u16string_view name(names[0]);
  Writer out;
  out.u64(id_);
  out.guid(IID_IDispatch);
  out.blob(name.data(), name.size() * sizeof(char16_t));
  auto answer = connection_->call(FrameType::GetIds, FrameType::Ids, out);
  if (!answer)
    return answer.code();
  Reader in(answer->payload);
  auto hr = static_cast<HRESULT>(in.u32());
  DISPID dispid = in.i32();
  if (!in.ok() || !in.atEnd()) {
    connection_->die();
    return RPC_E_INVALID_DATA;
  }
  dispids[0] = dispid;
  if (SUCCEEDED(hr) && count > 1)
    return DISP_E_UNKNOWNNAME; // named parameters are not supported
  return hr;
}

// ---------------------------------------------------------------------------------
// Connections by endpoint, and activation.

namespace {

struct ConnectionCache {
  std::mutex mutex; // guards connections
  std::map<std::string, std::weak_ptr<ClientConnection>> connections;
};

ConnectionCache &connectionCache() {
  static auto *cache = new ConnectionCache();
  return *cache;
}

Result<std::shared_ptr<ClientConnection>> connectionFor(const Endpoint &endpoint) {
  std::string name = endpoint.tcp ? "tcp:" + endpoint.host + ":" + std::to_string(endpoint.port)
                                  : "unix:" + endpoint.unixPath;
  auto &cache = connectionCache();
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.connections.find(name);
    if (found != cache.connections.end()) {
      if (auto connection = found->second.lock(); connection && !connection->isDead())
        return connection;
    }
  }
  Key key;
  if (endpoint.tcp) {
    auto read = readDeploymentKey(platform::win::machineRoot());
    if (!read)
      return read.failure();
    key = std::move(*read);
  }
  auto fd = endpoint.tcp
                ? connectTcp(endpoint.host, endpoint.port, static_cast<int>(connectTimeout()))
                : connectUnix(endpoint.unixPath, static_cast<int>(connectTimeout()));
  if (!fd)
    return fd.failure();
  std::shared_ptr<ClientConnection> connection;
  try {
    connection = std::make_shared<ClientConnection>(*fd, endpoint.tcp);
  } catch (const std::bad_alloc &) {
    ::close(*fd);
    return fail(E_OUTOFMEMORY, "rpc: connection");
  }
  HRESULT hr = connection->start(endpoint.tcp ? &key : nullptr, endpoint.expectedUid);
  if (FAILED(hr))
    return fail(hr, "rpc: " + name + ": handshake refused");
  std::lock_guard lock(cache.mutex);
  cache.connections[name] = connection;
  return connection;
}

} // namespace

HRESULT activateAt(const Endpoint &endpoint, REFCLSID clsid, DWORD count, MULTI_QI *results) {
  auto connection = connectionFor(endpoint);
  if (!connection)
    return connection.code();
  Writer out;
  out.guid(clsid);
  out.u32(count);
  for (DWORD i = 0; i < count; ++i)
    out.guid(*results[i].pIID);
  auto answer = (*connection)->call(FrameType::Activate, FrameType::Activated, out);
  if (!answer)
    return answer.code();
  Reader in(answer->payload);
  auto hr = static_cast<HRESULT>(in.u32());
  std::uint64_t id = in.u64();
  std::uint32_t answered = in.u32();
  std::vector<HRESULT> codes(answered <= count ? answered : 0);
  for (auto &code : codes)
    code = static_cast<HRESULT>(in.u32());
  if (!in.ok() || !in.atEnd() || (SUCCEEDED(hr) && (answered != count || id == 0))) {
    (*connection)->die();
    return RPC_E_INVALID_DATA;
  }
  if (FAILED(hr))
    return hr;
  // The server gave one reference to the object; the remote object holds it.
  ComPtr<IUnknown> object;
  HRESULT imported = (*connection)->importObject(id, false, object.put());
  if (FAILED(imported))
    return imported;
  DWORD good = 0;
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = codes[i];
    if (SUCCEEDED(codes[i]))
      results[i].hr =
          object->QueryInterface(*results[i].pIID, reinterpret_cast<void **>(&results[i].pItf));
    if (SUCCEEDED(results[i].hr))
      ++good;
  }
  return good == count ? S_OK : good == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

} // namespace detail

// ---------------------------------------------------------------------------------
// ProxyBase and the registry's public face.

HRESULT ProxyBase::proxyQueryInterface(REFIID riid, void **ppv) {
  return owner_->QueryInterface(riid, ppv);
}
ULONG ProxyBase::proxyAddRef() { return owner_->AddRef(); }
ULONG ProxyBase::proxyRelease() { return owner_->Release(); }

HRESULT ProxyBase::proxyInvoke(DISPID member, WORD flags, DISPPARAMS *params, VARIANT *result,
                               EXCEPINFO *exception, UINT *argError) {
  return guardEntry("proxy Invoke", [&] {
    return owner_->invoke(iid_, member, flags, params, result, exception, argError);
  });
}

HRESULT ProxyBase::proxyGetIDsOfNames(LPOLESTR *names, UINT count, DISPID *dispids) {
  return guardEntry("proxy GetIDsOfNames", [&] { return owner_->getIds(names, count, dispids); });
}

void registerProxyFactory(REFIID iid, ProxyFactory factory) {
  auto &registry = detail::proxyRegistry();
  std::lock_guard lock(registry.mutex);
  for (auto &[registered, existing] : registry.factories) {
    if (registered == iid) {
      existing = factory;
      return;
    }
  }
  registry.factories.emplace_back(iid, factory);
}

bool isProxy(IUnknown *object) {
  if (!object)
    return false;
  ComPtr<IUnknown> remote;
  return SUCCEEDED(object->QueryInterface(IID_PlimRemoteObject, remote.putVoid()));
}

} // namespace platform::com
