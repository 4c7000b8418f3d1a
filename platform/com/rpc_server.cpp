// platform/com/rpc_server.cpp - listeners, server connections, exported objects, publication
//
// Divisions: shared helpers (settings, publication files); the server connection
// (handshake, frame loop, the four requests, object table); the process's server
// (listeners and publication of classes).
// Threads: one accept thread per listener, one reader thread per connection. A call
// to an object of the multithreaded apartment runs on the thread that read it (one
// hop fewer); a call still running at the read watcher's next tick has its socket
// looked after (epoll) meanwhile, and the next frame to come first gets a new
// reader. Calls to an object of a
// single-threaded apartment are queued for its thread.
// Locks: ServerConnection::mutex_ guards its object table; readMutex_ who reads;
// flightMutex_ its call count; RpcServer::mutex_ its listener state; the watcher's
// mutex its table. None is held while a task runs or a frame is written, and none is
// taken under another, save the watcher's mutex under readMutex_.
// Security: a connection makes no request before its handshake has authenticated the
// peer and the access rule has admitted it. A malformed, truncated or oversized frame
// (or a request that does not parse) ends that connection alone; its objects are
// released. Each connection may run at most kMaxCallsInFlight calls at once; each peer
// (local user or remote address) has its own share of each listener's handshake and
// connection slots (rpc_limits_impl.h), and a connection silent for the idle time-out is closed
// (clients ping while idle). The Unix socket is open to other users only when the
// access rule admits some.

#include "platform/com/activation_impl.h"
#include "platform/com/rpc.h"
#include "platform/com/rpc_channel_impl.h"
#include "platform/com/rpc_crypto_impl.h"
#include "platform/com/rpc_impl.h"
#include "platform/com/rpc_limits_impl.h"
#include "platform/com/security_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/win/machine_root.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::com {

// ---------------------------------------------------------------------------------
// Shared helpers: settings and publication files.

namespace {
std::atomic<DWORD> gCallTimeout{120000};
std::atomic<DWORD> gConnectTimeout{5000};
std::atomic<DWORD> gIdleTimeout{300000};
std::mutex gListenAddressMutex; // guards gListenAddress
std::string *gListenAddress = nullptr;
} // namespace

void setCallTimeout(DWORD milliseconds) { gCallTimeout.store(milliseconds); }
void setConnectTimeout(DWORD milliseconds) { gConnectTimeout.store(milliseconds); }
void setIdleTimeout(DWORD milliseconds) { gIdleTimeout.store(milliseconds); }
void setListenAddress(const std::string &address) {
  std::lock_guard lock(gListenAddressMutex);
  if (!gListenAddress)
    gListenAddress = new std::string();
  *gListenAddress = address;
}

HRESULT createDeploymentKey(const std::string &machineRoot,
                            const std::vector<std::string> &accounts) {
  std::string text;
  GUID random[2] = {newGuid(), newGuid()}; // 256 bits of the system's random source
  for (auto byte : std::span(reinterpret_cast<const BYTE *>(random), sizeof random)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  text += "\n";
  for (const std::string &account : accounts) {
    if (account.empty() || account.find_first_of("\n\r\t #") != std::string::npos)
      return E_INVALIDARG;
    text += account + "\n";
  }
  HRESULT hr = detail::makeSharedFolder(detail::comFolder(machineRoot));
  if (FAILED(hr))
    return hr;
  std::string path = detail::deploymentKeyPath(machineRoot);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return errno == EEXIST ? HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) : E_ACCESSDENIED;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  return written ? S_OK : E_FAIL;
}

namespace detail {

DWORD callTimeout() { return gCallTimeout.load(); }
DWORD connectTimeout() { return gConnectTimeout.load(); }
DWORD idleTimeout() { return gIdleTimeout.load(); }
std::string listenAddress() {
  std::lock_guard lock(gListenAddressMutex);
  return gListenAddress ? *gListenAddress : std::string("127.0.0.1");
}

bool processAlive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

namespace {

constexpr std::uint32_t kMaxArguments = 64;
constexpr std::uint32_t kMaxInterfacesAsked = 64;
constexpr size_t kMaxNameBytes = 2048;

// ---------------------------------------------------------------------------------
// The server connection.

struct Exported {
  ComPtr<IUnknown> object;
  std::shared_ptr<Apartment> apartment;
  std::uint64_t references = 0;
};

class ServerConnection;

// Watches the sockets of connections that nobody reads while their reader runs a call
// itself: when one has a frame waiting (or its peer goes), the connection gets a new
// reader thread, so calls on one connection still run side by side. A socket is put
// in the epoll set only once its call has run for a tick: most calls end sooner and
// cost no system call for it. One epoll set and thread per process, made on first use
// and never destroyed.
class ReadWatcher {
public:
  static ReadWatcher &instance() {
    static auto *watcher = new ReadWatcher();
    return *watcher;
  }

  // Watches nothing of `fd` yet; 0 when the watcher cannot run.
  std::uint64_t add(int fd, std::weak_ptr<ServerConnection> connection) {
    if (epoll_ < 0)
      return 0;
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
      return 0;
    watched_[id] = Watched{fd, std::move(connection)};
    return id;
  }
  // Reports the next frame or hang-up of the socket once, from the next tick on.
  void watchSoon(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(id);
    if (found == watched_.end())
      return;
    found->second.state = State::Due;
    due_.push_back(id);
    lastDue_ = Clock::now();
    if (asleep_) {
      asleep_ = false;
      std::uint64_t one = 1;
      if (::write(wake_, &one, sizeof one) < 0) {
        // The counter is full: the watcher has a wake-up waiting already.
      }
    }
  }
  // Reports nothing more of the socket: its reader reads again.
  void unwatch(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(id);
    if (found == watched_.end())
      return;
    if (found->second.state == State::Armed)
      modifyLocked(found->second.fd, id, EPOLLONESHOT);
    found->second.state = State::Idle;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(id);
    if (found == watched_.end())
      return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
    watched_.erase(found);
  }

private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kTickMs = 1;
  // The watcher ticks on this long after the last call it was told of.
  static constexpr auto kStayAwake = std::chrono::milliseconds(200);
  static constexpr std::uint64_t kWakeId = 0;

  enum class State { Idle, Due, Armed };
  struct Watched {
    int fd = -1;
    std::weak_ptr<ServerConnection> connection;
    State state = State::Idle;
  };

  ReadWatcher()
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (epoll_ >= 0 && wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0) {
      try {
        std::thread([this] { watch(); }).detach();
        return;
      } catch (const std::system_error &) {
      }
    }
    if (epoll_ >= 0)
      ::close(epoll_);
    if (wake_ >= 0)
      ::close(wake_);
    epoll_ = -1;
  }

  bool modifyLocked(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
  }

  // Arms every socket whose call is still running; the time to wait next.
  int tickLocked();
  void watch();

  int epoll_;
  int wake_; // an eventfd: wakes the watcher from a wait without end
  std::mutex mutex_; // guards everything below
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::vector<std::uint64_t> due_; // ids told of since the last tick
  Clock::time_point lastDue_{};
  bool asleep_ = true; // the watcher waits without a time-out
  std::uint64_t nextId_ = 1;
};

// Drops an object's last reference in its own apartment.
void releaseIn(const std::shared_ptr<Apartment> &apartment, ComPtr<IUnknown> object) {
  auto holder = std::make_shared<ComPtr<IUnknown>>(std::move(object));
  apartment->post(ApartmentTask{[holder] { holder->reset(); }, [holder] { holder->reset(); }});
}

class ServerConnection final : public ObjectMarshaller,
                               public std::enable_shared_from_this<ServerConnection> {
public:
  // Takes the descriptor and the peer's handshake slot.
  ServerConnection(int fd, bool tcp, std::shared_ptr<const DeploymentKey> key,
                   std::unique_ptr<PeerSlot> slot)
      : socket_(fd, tcp, true), key_(std::move(key)), slot_(std::move(slot)) {}

  ~ServerConnection() override {
    if (watchId_)
      ReadWatcher::instance().remove(watchId_);
    for (auto &[id, entry] : objects_)
      releaseIn(entry.apartment, std::move(entry.object));
  }

  void serve() {
    ServerOffer offer;
    offer.key = key_ ? &key_->key : nullptr;
    offer.claims = key_ ? &key_->claims : nullptr;
    offer.authnLevel = processAuthnLevel();
    offer.idleTimeoutMs = idleTimeout();
    offer.admit = [this](const CallerIdentity &) {
      return slot_->admit() ? S_OK : HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY);
    };
    CallerIdentity caller;
    HRESULT hr = E_ABORT; // the process is exiting: no new handshake
    {
      CryptoWork work;
      if (work.admitted())
        hr = serverHandshake(socket_, offer, &caller, kHandshakeTimeoutMs);
    }
    // The handshake's keys and nonces are made; the thread may now wait for frames
    // until the process ends.
    releaseThreadCrypto();
    if (FAILED(hr))
      return;
    caller_ = caller;
    idleMs_ = offer.idleTimeoutMs ? static_cast<int>(offer.idleTimeoutMs) : -1;
    // This thread holds the reading before the watcher can see the socket, or the
    // watcher would start a second reader of it.
    {
      std::lock_guard lock(readMutex_);
      reading_ = true;
    }
    watchId_ = ReadWatcher::instance().add(socket_.fd(), weak_from_this());
    readFrames();
    releaseThreadCrypto(); // what the frames' MACs made
  }

  // The watcher saw a frame (or the end) on a socket nobody reads: a new thread reads.
  void readableWhileUnread() {
    {
      std::lock_guard lock(readMutex_);
      if (reading_ || ending_)
        return;
      reading_ = true;
    }
    try {
      std::thread([self = shared_from_this()] {
        self->readFrames();
        releaseThreadCrypto();
      }).detach();
    } catch (const std::system_error &) {
      std::lock_guard lock(readMutex_);
      reading_ = false; // the running call's thread reads on when it is done
    }
  }

  HRESULT exportObject(IUnknown *object, std::uint64_t *id) override {
    ComPtr<IUnknown> identity;
    HRESULT hr = object->QueryInterface(IID_IUnknown, identity.putVoid());
    if (FAILED(hr))
      return RPC_E_SERVER_CANTMARSHAL_DATA;
    std::lock_guard lock(mutex_);
    auto known = ids_.find(identity.get());
    if (known != ids_.end()) {
      ++objects_[known->second].references;
      *id = known->second;
      return S_OK;
    }
    std::uint64_t fresh = nextId_++;
    ids_[identity.get()] = fresh;
    objects_[fresh] = Exported{identity, callerApartment(), 1};
    *id = fresh;
    return S_OK;
  }

  HRESULT importObject(std::uint64_t id, bool wantDispatch, IUnknown **object) override {
    ComPtr<IUnknown> found;
    {
      std::lock_guard lock(mutex_);
      auto entry = objects_.find(id);
      if (entry == objects_.end())
        return CO_E_OBJNOTCONNECTED;
      found = entry->second.object;
    }
    return found->QueryInterface(wantDispatch ? IID_IDispatch : IID_IUnknown,
                                 reinterpret_cast<void **>(object));
  }

private:
  // Keeps the connection's count of running calls; the reader waits at the limit.
  class FlightTicket {
  public:
    explicit FlightTicket(std::shared_ptr<ServerConnection> owner) : owner_(std::move(owner)) {}
    FlightTicket(const FlightTicket &) = delete;
    FlightTicket &operator=(const FlightTicket &) = delete;
    ~FlightTicket() {
      std::lock_guard lock(owner_->flightMutex_);
      --owner_->inFlight_;
      owner_->flightDone_.notify_one();
    }

  private:
    std::shared_ptr<ServerConnection> owner_;
  };

  std::shared_ptr<FlightTicket> takeTicket() {
    std::unique_lock lock(flightMutex_);
    flightDone_.wait(lock, [this] { return inFlight_ < kMaxCallsInFlight; });
    ++inFlight_;
    lock.unlock();
    return std::make_shared<FlightTicket>(shared_from_this());
  }

  void reply(FrameType type, std::uint32_t callId, const Writer &payload) {
    // A call run on the reader takes the reading back before its answer goes, so the
    // caller's next frame finds it reading and the watcher stays quiet.
    if (tInlineRun && tInlineRun->connection == this && !tInlineRun->answered) {
      tInlineRun->answered = true;
      tInlineRun->readsOn = resumeReading();
    }
    if (FAILED(socket_.writePayload(type, callId, payload)))
      socket_.shutdown();
  }

  void replyCode(FrameType type, std::uint32_t callId, HRESULT hr) {
    Writer out;
    out.u32(static_cast<std::uint32_t>(hr));
    if (type == FrameType::Activated) {
      out.u64(0);
      out.u32(0);
    } else if (type == FrameType::Ids) {
      out.i32(DISPID_UNKNOWN);
    } else if (type == FrameType::Result) {
      out.u32(0); // argument error
      out.u8(0);  // no result
      out.u32(0); // no references
      out.u8(0);  // no exception
    }
    reply(type, callId, out);
  }

  // Ends the connection over a request that did not parse.
  void malformed() { socket_.shutdown(); }

  // A call running on the thread that read it.
  struct InlineRun {
    ServerConnection *connection;
    bool answered = false;
    bool readsOn = false; // the thread took the reading back
  };
  static thread_local InlineRun *tInlineRun;

  // Reads and serves frames while this thread holds the reading; ends the connection
  // when reading fails or a frame is refused.
  void readFrames() {
    Frame frame; // kept from frame to frame
    for (;;) {
      HRESULT hr = socket_.readFrame(&frame, idleMs_, kFrameTimeoutMs, kMaxFrameBytes);
      if (FAILED(hr))
        break;
      Request request;
      Step step = handle(frame, &request);
      if (step == Step::End)
        break;
      if (step == Step::RunHere && !runHere(frame, request))
        return; // another thread reads now
    }
    end();
  }

  // Where and with what a parsed request runs.
  struct Request {
    std::shared_ptr<Apartment> apartment;
    ComPtr<IClassFactory> factory; // an activation's
    std::vector<IID> iids;         // likewise
  };

  // Runs a call of the multithreaded apartment on the reading thread, leaving the
  // socket to the watcher meanwhile. True when this thread reads on.
  bool runHere(const Frame &frame, const Request &request) {
    auto ticket = takeTicket();
    {
      std::lock_guard lock(readMutex_);
      reading_ = false;
      // The next frame already received is out of the watcher's sight.
      if (socket_.hasBuffered() || !watchId_) {
        reading_ = true; // nothing watches what comes next: the call goes to the pool
        post(frame, request);
        return true;
      }
      ReadWatcher::instance().watchSoon(watchId_);
    }
    InlineRun run{this};
    InlineRun *outer = tInlineRun;
    tInlineRun = &run;
    {
      CallScope scope(caller_);
      serveRequest(frame, request);
    }
    tInlineRun = outer;
    return run.readsOn || (!run.answered && resumeReading());
  }

  // Takes the reading back after a call run here, unless another thread took it or
  // the connection ends.
  bool resumeReading() {
    std::lock_guard lock(readMutex_);
    if (reading_ || ending_)
      return false;
    reading_ = true;
    ReadWatcher::instance().unwatch(watchId_);
    return true;
  }

  // Ends the connection: objects go as the client went; calls still running keep the
  // connection alive.
  void end() {
    {
      std::lock_guard lock(readMutex_);
      ending_ = true;
      reading_ = false;
    }
    socket_.shutdown();
    std::unordered_map<std::uint64_t, Exported> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(objects_);
      ids_.clear();
    }
    for (auto &[id, entry] : left)
      releaseIn(entry.apartment, std::move(entry.object));
  }

  enum class Step { Next, RunHere, End };

  Step handle(const Frame &frame, Request *request) {
    switch (frame.type) {
    case FrameType::Activate: return startActivation(frame, request);
    case FrameType::Invoke:
    case FrameType::GetIds:
    case FrameType::Query: return startObjectRequest(frame, request);
    case FrameType::Release: return release(frame) ? Step::Next : Step::End;
    case FrameType::Ping: return frame.payload.empty() ? Step::Next : Step::End;
    case FrameType::Challenge:
    case FrameType::Hello:
    case FrameType::Welcome:
    case FrameType::Activated:
    case FrameType::Result:
    case FrameType::Ids:
    case FrameType::Queried: return Step::End;
    }
    return Step::End; // a type no protocol version has
  }

  // A call of the multithreaded apartment runs on the reader; others are queued.
  Step dispatch(const Frame &frame, const Request &request) {
    if (!request.apartment->isSingleThreaded())
      return Step::RunHere;
    post(frame, request);
    return Step::Next;
  }

  static FrameType answerTo(FrameType request) {
    switch (request) {
    case FrameType::Activate: return FrameType::Activated;
    case FrameType::Invoke: return FrameType::Result;
    case FrameType::GetIds: return FrameType::Ids;
    default: return FrameType::Queried;
    }
  }

  // Runs one call in the calling thread, which is in the request's apartment.
  void serveRequest(const Frame &frame, const Request &request) {
    switch (frame.type) {
    case FrameType::Activate: return activate(request.factory.get(), request.iids, frame.callId);
    case FrameType::Invoke: return invoke(frame);
    case FrameType::GetIds: return getIds(frame);
    default: return query(frame);
    }
  }

  // Queues one call in its apartment with a copy of its frame.
  void post(const Frame &frame, const Request &request) {
    auto self = shared_from_this();
    auto ticket = takeTicket();
    auto call = std::make_shared<std::pair<Frame, Request>>(frame, request);
    request.apartment->post(ApartmentTask{
        [self, ticket, call] {
          CallScope scope(self->caller_);
          self->serveRequest(call->first, call->second);
        },
        [self, ticket, call] {
          FrameType type = call->first.type;
          self->replyCode(answerTo(type), call->first.callId,
                          type == FrameType::Activate ? CO_E_SERVER_STOPPING : RPC_E_DISCONNECTED);
        }});
  }

  bool release(const Frame &frame) {
    Reader in(frame.payload);
    std::uint64_t id = in.u64();
    std::uint32_t count = in.u32();
    if (!in.ok() || !in.atEnd() || count == 0)
      return false;
    Exported gone;
    {
      std::lock_guard lock(mutex_);
      auto entry = objects_.find(id);
      if (entry == objects_.end())
        return true; // already gone with an earlier release
      if (entry->second.references > count) {
        entry->second.references -= count;
        return true;
      }
      gone = std::move(entry->second);
      ids_.erase(gone.object.get());
      objects_.erase(entry);
    }
    releaseIn(gone.apartment, std::move(gone.object));
    return true;
  }

  Step startActivation(const Frame &frame, Request *request) {
    Reader in(frame.payload);
    CLSID clsid = in.guid();
    std::uint32_t count = in.u32();
    if (!in.ok() || count == 0 || count > kMaxInterfacesAsked)
      return Step::End;
    request->iids.resize(count);
    for (auto &iid : request->iids)
      iid = in.guid();
    if (!in.ok() || !in.atEnd())
      return Step::End;
    HRESULT hr = classForOutsideActivation(clsid, &request->factory, &request->apartment);
    if (FAILED(hr)) {
      replyCode(FrameType::Activated, frame.callId, hr);
      return Step::Next;
    }
    return dispatch(frame, *request);
  }

  void activate(IClassFactory *factory, const std::vector<IID> &iids, std::uint32_t callId) {
    CallScope scope(caller_);
    ComPtr<IUnknown> object;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, object.putVoid());
    Writer out;
    if (FAILED(hr)) {
      replyCode(FrameType::Activated, callId, hr);
      return;
    }
    std::vector<HRESULT> results;
    bool any = false;
    for (const auto &iid : iids) {
      ComPtr<IUnknown> asked;
      HRESULT qi = object->QueryInterface(iid, asked.putVoid());
      results.push_back(qi);
      any = any || SUCCEEDED(qi);
    }
    std::uint64_t id = 0;
    if (any && FAILED(exportObject(object.get(), &id))) {
      replyCode(FrameType::Activated, callId, E_OUTOFMEMORY);
      return;
    }
    out.u32(static_cast<std::uint32_t>(any ? S_OK : E_NOINTERFACE));
    out.u64(id);
    out.u32(static_cast<std::uint32_t>(results.size()));
    for (HRESULT qi : results)
      out.u32(static_cast<std::uint32_t>(qi));
    reply(FrameType::Activated, callId, out);
  }

  Step startObjectRequest(const Frame &frame, Request *request) {
    Reader in(frame.payload);
    std::uint64_t id = in.u64();
    if (!in.ok())
      return Step::End;
    {
      std::lock_guard lock(mutex_);
      auto entry = objects_.find(id);
      if (entry != objects_.end())
        request->apartment = entry->second.apartment;
    }
    if (!request->apartment) {
      replyCode(answerTo(frame.type), frame.callId, CO_E_OBJNOTCONNECTED);
      return Step::Next;
    }
    return dispatch(frame, *request);
  }

  ComPtr<IUnknown> objectOf(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto entry = objects_.find(id);
    return entry == objects_.end() ? ComPtr<IUnknown>() : entry->second.object;
  }

  void query(const Frame &frame) {
    Reader in(frame.payload);
    std::uint64_t id = in.u64();
    IID iid = in.guid();
    if (!in.ok() || !in.atEnd())
      return malformed();
    ComPtr<IUnknown> object = objectOf(id);
    HRESULT hr = CO_E_OBJNOTCONNECTED;
    if (object) {
      ComPtr<IUnknown> asked;
      hr = object->QueryInterface(iid, asked.putVoid());
    }
    replyCode(FrameType::Queried, frame.callId, hr);
  }

  void getIds(const Frame &frame) {
    Reader in(frame.payload);
    std::uint64_t id = in.u64();
    in.guid();
    auto name = in.blob(kMaxNameBytes);
    if (!in.ok() || !in.atEnd() || name.size() % 2 != 0)
      return malformed();
    std::u16string text(name.size() / 2, u'\0');
    std::memcpy(text.data(), name.data(), name.size());
    ComPtr<IUnknown> object = objectOf(id);
    ComPtr<IDispatch> dispatch;
    HRESULT hr =
        object ? object->QueryInterface(IID_IDispatch, dispatch.putVoid()) : CO_E_OBJNOTCONNECTED;
    DISPID dispid = DISPID_UNKNOWN;
    if (SUCCEEDED(hr)) {
      LPOLESTR names[] = {text.data()};
      hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    }
    Writer out;
    out.u32(static_cast<std::uint32_t>(hr));
    out.i32(dispid);
    reply(FrameType::Ids, frame.callId, out);
  }

  void invoke(const Frame &frame) {
    Reader in(frame.payload);
    std::uint64_t id = in.u64();
    in.guid(); // the interface the proxy stands for; calls go by DISPID
    DISPID member = in.i32();
    WORD flags = in.u16();
    bool wantResult = in.u8() != 0;
    LCID lcid = in.u32();
    std::uint32_t count = in.u32();
    std::uint32_t namedCount = in.u32();
    if (!in.ok() || count > kMaxArguments || namedCount > count)
      return malformed();
    std::vector<DISPID> named(namedCount);
    for (auto &dispid : named)
      dispid = in.i32();
    // values[i] owns what argument i carries; args[i] is what the object sees.
    std::vector<Variant> values(count);
    std::vector<VARIANT> args(count); // all VT_EMPTY
    std::vector<bool> byReference(count, false);
    // A value argument's VARIANT owns its value (moved out of values[i]): it is cleared
    // however the call ends, a frame found malformed after it included.
    struct ClearValueArguments {
      std::vector<VARIANT> &args;
      std::vector<bool> &byReference;
      ~ClearValueArguments() {
        for (size_t i = 0; i < args.size(); ++i)
          if (!byReference[i])
            VariantClear(&args[i]);
      }
    } clearValueArguments{args, byReference};
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t isReference = in.u8();
      VARTYPE referenceType = isReference ? in.u16() : VARTYPE{VT_EMPTY};
      if (!in.ok() || isReference > 1)
        return malformed();
      Variant &value = values[i];
      // A value argument may stand in the frame itself: it outlives the call.
      in.lendLarge(!isReference);
      if (FAILED(readValue(in, &value, this)))
        return malformed();
      VariantInit(&args[i]);
      if (!isReference) {
        value.detach(&args[i]); // cleared below, whatever the object did to it
        continue;
      }
      VARTYPE base = referenceType & ~VT_BYREF;
      if (!(referenceType & VT_BYREF) || !isValidVarType(referenceType) ||
          (base != VT_VARIANT && value.vt != base))
        return malformed();
      byReference[i] = true;
      args[i].vt = referenceType;
      if (base == VT_VARIANT)
        args[i].pvarVal = &value;
      else
        args[i].byref = &value.llVal; // every union member starts here
    }
    if (!in.ok() || !in.atEnd())
      return malformed();

    ComPtr<IUnknown> object = objectOf(id);
    ComPtr<IDispatch> dispatch;
    HRESULT hr =
        object ? object->QueryInterface(IID_IDispatch, dispatch.putVoid()) : CO_E_OBJNOTCONNECTED;
    Variant result;
    EXCEPINFO exception{};
    UINT argError = 0;
    if (SUCCEEDED(hr)) {
      DISPPARAMS params{count ? args.data() : nullptr, namedCount ? named.data() : nullptr, count,
                        namedCount};
      hr = guardEntry("rpc invoke", [&] {
        return dispatch->Invoke(member, IID_NULL, lcid, flags, &params,
                                wantResult ? static_cast<VARIANT *>(&result) : nullptr, &exception,
                                &argError);
      });
    }
    for (std::uint32_t i = 0; i < count; ++i)
      if (!byReference[i])
        VariantClear(&args[i]); // whatever the object did to it

    Writer out(true); // the result and values stay until the answer has gone
    out.u32(static_cast<std::uint32_t>(hr));
    out.u32(argError);
    HRESULT marshalled = S_OK;
    out.u8(wantResult ? 1 : 0);
    if (wantResult)
      marshalled = writeValue(out, result, this);
    std::uint32_t references = 0;
    for (bool reference : byReference)
      references += reference ? 1 : 0;
    out.u32(references);
    for (std::uint32_t i = 0; i < count && SUCCEEDED(marshalled); ++i) {
      if (!byReference[i])
        continue;
      out.u32(i);
      marshalled = writeValue(out, values[i], this);
    }
    bool hasException = hr == DISP_E_EXCEPTION;
    out.u8(hasException ? 1 : 0);
    Variant texts[3]; // kept until the answer has gone
    if (hasException) {
      if (exception.pfnDeferredFillIn)
        exception.pfnDeferredFillIn(&exception);
      out.u16(exception.wCode);
      out.i32(exception.scode);
      out.u32(exception.dwHelpContext);
      BSTR given[] = {exception.bstrSource, exception.bstrDescription, exception.bstrHelpFile};
      for (int i = 0; i < 3; ++i) {
        texts[i] = Variant(platform::com::bstrView(given[i]));
        writeValue(out, texts[i], this);
      }
    }
    clearExcepInfo(&exception);
    if (FAILED(marshalled))
      return replyCode(FrameType::Result, frame.callId, marshalled);
    reply(FrameType::Result, frame.callId, out);
  }

  FrameSocket socket_;
  std::shared_ptr<const DeploymentKey> key_;
  std::unique_ptr<PeerSlot> slot_;
  CallerIdentity caller_;     // set by the handshake, then read only
  int idleMs_ = -1;           // likewise
  std::uint64_t watchId_ = 0; // likewise
  std::mutex readMutex_;      // guards reading_ and ending_
  bool reading_ = false;      // a thread reads the socket (or is about to)
  bool ending_ = false;
  std::mutex mutex_; // guards objects_, ids_ and nextId_
  std::unordered_map<std::uint64_t, Exported> objects_;
  std::unordered_map<IUnknown *, std::uint64_t> ids_;
  std::uint64_t nextId_ = 1;
  std::mutex flightMutex_; // guards inFlight_
  std::condition_variable flightDone_;
  int inFlight_ = 0;
};

thread_local ServerConnection::InlineRun *ServerConnection::tInlineRun = nullptr;

int ReadWatcher::tickLocked() {
  for (std::uint64_t id : due_) {
    auto found = watched_.find(id);
    if (found == watched_.end() || found->second.state != State::Due)
      continue;
    bool armed = modifyLocked(found->second.fd, id, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
    found->second.state = State::Armed;
    if (!armed) // cannot happen to a descriptor in the set; it ends its connection
      diagnostic(std::string("com: rpc: epoll_ctl failed: ") + std::strerror(errno));
  }
  due_.clear();
  asleep_ = Clock::now() - lastDue_ > kStayAwake;
  return asleep_ ? -1 : kTickMs;
}

void ReadWatcher::watch() {
  epoll_event events[16];
  int timeout = -1;
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 16, timeout);
    if (n < 0 && errno != EINTR) {
      diagnostic(std::string("com: rpc: epoll_wait failed: ") + std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: its id is copied out, never bound to a reference where it lies.
      const std::uint64_t id = events[i].data.u64;
      std::shared_ptr<ServerConnection> connection;
      {
        std::lock_guard lock(mutex_);
        if (id == kWakeId) {
          std::uint64_t count = 0;
          if (::read(wake_, &count, sizeof count) < 0) {
            // Nothing to read: another wake-up took it.
          }
          continue;
        }
        auto found = watched_.find(id);
        if (found == watched_.end())
          continue;
        found->second.state = State::Idle; // a one-shot event disarms it
        connection = found->second.connection.lock();
      }
      if (connection)
        connection->readableWhileUnread();
    }
    std::lock_guard lock(mutex_);
    timeout = tickLocked();
  }
}

// ---------------------------------------------------------------------------------
// The process's server: listeners and published classes.

class RpcServer {
public:
  static RpcServer &instance() {
    static auto *server = new RpcServer(); // lives to the end: its threads do
    return *server;
  }

  HRESULT publish(REFCLSID clsid) {
    std::lock_guard lock(mutex_);
    HRESULT hr = startLocked();
    if (FAILED(hr))
      return hr;
    Publication publication;
    publication.pid = ::getpid();
    publication.unixPath = unixPath_;
    publication.tcpHost = tcpHost_;
    publication.tcpPort = tcpPort_;
    std::string text = publicationText(publication);
    // A socket path no client would read back (a line end in the machine root).
    auto readBack = parsePublication(text);
    if (!readBack || readBack->unixPath != unixPath_) {
      diagnostic("com: rpc: " + unixPath_ + ": cannot be published");
      return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    return writePublication(platform::win::machineRoot(), clsid, text);
  }

  void withdraw(REFCLSID clsid) { removePublication(platform::win::machineRoot(), clsid); }

private:
  HRESULT startLocked() {
    if (listening_)
      return S_OK;
    std::string root = platform::win::machineRoot();
    // The account's own folder: no other user can plant a file at a coming name.
    std::string endpoints;
    auto folder = openOwnFolder(comFolder(root) + "/endpoints", &endpoints);
    if (!folder)
      return folder.code();
    fixSecurity(); // serving now: the access rule and level stay as they are
    unixPath_ = endpoints + "/" + std::to_string(::getpid()) + ".sock";
    auto unixListener = listenUnix(unixPath_, admitsOthers());
    if (!unixListener)
      return unixListener.code();
    std::thread([this, fd = *unixListener] { acceptLoop(fd, false); }).detach();
    // TCP only with a deployment key: no caller may reach us unauthenticated.
    auto key = readDeploymentKeyFile(root);
    if (key) {
      key_ = std::make_shared<const DeploymentKey>(std::move(*key));
      tcpHost_ = listenAddress();
      auto tcpListener = listenTcp(tcpHost_, &tcpPort_);
      if (tcpListener)
        std::thread([this, fd = *tcpListener] { acceptLoop(fd, true); }).detach();
      else
        tcpPort_ = 0;
    }
    listening_ = true;
    return S_OK;
  }

  void acceptLoop(int listener, bool tcp) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        diagnostic(std::string("com: rpc: accept failed: ") + std::strerror(errno));
        return;
      }
      std::string peer = peerOf(fd, tcp);
      PeerLimits &limits = tcp ? tcpLimits_ : unixLimits_;
      if (peer.empty() || !limits.beginHandshake(peer)) {
        ::close(fd); // this peer (or everyone) has all its handshakes running
        continue;
      }
      std::shared_ptr<ServerConnection> connection;
      try {
        auto slot = std::make_unique<PeerSlot>(&limits, peer);
        connection =
            std::make_shared<ServerConnection>(fd, tcp, tcp ? key_ : nullptr, std::move(slot));
        std::thread([connection] { connection->serve(); }).detach();
      } catch (const std::exception &) {
        if (!connection) {
          limits.end(peer, false);
          ::close(fd);
        }
      }
    }
  }

  // Who is at the other end: "uid N" (local), "ip local" (an address of this host) or
  // "ip ADDRESS" (remote); empty: unknown.
  static std::string peerOf(int fd, bool tcp) {
    if (!tcp) {
      PeerCredentials credentials;
      return peerCredentials(fd, &credentials) ? "uid " + std::to_string(credentials.uid) : "";
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      return {};
    return tcpPeerOf(reinterpret_cast<const sockaddr *>(&address));
  }

  PeerLimits unixLimits_{kUnixSlotLimits}; // each listener's own
  PeerLimits tcpLimits_{SlotLimits{}};
  std::mutex mutex_; // guards everything below
  bool listening_ = false;
  std::string unixPath_;
  std::string tcpHost_;
  int tcpPort_ = 0;
  std::shared_ptr<const DeploymentKey> key_;
};

} // namespace

HRESULT publishClass(REFCLSID clsid) { return RpcServer::instance().publish(clsid); }

void withdrawClass(REFCLSID clsid) { RpcServer::instance().withdraw(clsid); }

} // namespace detail
} // namespace platform::com
