// platform/com/connection_point.cpp - advise, unadvise, firing and the enumerators

#include "platform/com/connection_point.h"

namespace platform::com {
namespace {

// Snapshot enumerator: Item is a ComPtr or a CONNECTDATA whose pUnk it holds.
template <typename Itf, typename Element> struct EnumTraits;

template <> struct EnumTraits<IEnumConnectionPoints, IConnectionPoint *> {
  using Item = ComPtr<IConnectionPoint>;
  // The reference added here belongs to the caller of Next; the item keeps its own, so Reset and
  // Clone can hand out the same object again.
  static IConnectionPoint *give(const Item &item) {
    item->AddRef();
    return item.get();
  }
};

template <> struct EnumTraits<IEnumConnections, CONNECTDATA> {
  struct Item {
    ComPtr<IUnknown> unknown;
    DWORD cookie;
  };
  static CONNECTDATA give(const Item &item) {
    if (item.unknown)
      item.unknown->AddRef();
    return CONNECTDATA{item.unknown.get(), item.cookie};
  }
};

// Walks a private copy of the items, so later changes to the source list do not affect it.
// position_ is the next item to give and never passes items_.size().
template <typename Itf, typename Element>
class SnapshotEnum final : public ComObject<SnapshotEnum<Itf, Element>, Itf> {
public:
  using Traits = EnumTraits<Itf, Element>;
  using Item = typename Traits::Item;
  SnapshotEnum(std::vector<Item> items, size_t position)
      : items_(std::move(items)), position_(position) {}

  STDMETHODIMP Next(ULONG count, Element *out, ULONG *fetched) override {
    if (fetched)
      *fetched = 0;
    // With more than one element asked for, the caller could not tell how many were filled without
    // fetched, so it may be null only for a count of 0 or 1.
    if (!out || (count > 1 && !fetched))
      return E_POINTER;
    ULONG given = 0;
    while (given < count && position_ < items_.size())
      out[given++] = Traits::give(items_[position_++]);
    if (fetched)
      *fetched = given;
    // With 3 items and position_ at 2, Next(2) gives one element, sets fetched to 1 and returns
    // S_FALSE.
    return given == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    size_t left = items_.size() - position_;
    // Compared with what is left instead of adding first, so a huge count cannot wrap. With 3
    // items at position 1, Skip(5) stops at 3 and returns S_FALSE.
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Itf **clone) override {
    if (!clone)
      return E_POINTER;
    return guardEntry("IEnum::Clone", [&] {
      // The clone starts at the current position and moves independently from then on.
      return createObject<SnapshotEnum>(iidOf<Itf>(), reinterpret_cast<void **>(clone), items_,
                                        position_);
    });
  }

private:
  std::vector<Item> items_;
  size_t position_;
};

} // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer *owner, REFIID eventIid)
    : owner_(owner), eventIid_(eventIid) {}

ConnectionPoint::~ConnectionPoint() = default;

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint)
    return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint *>(this);
  AddRef();
  return S_OK;
}

// References are counted on the container, so holding the connection point keeps its container
// alive, and the point has no lifetime of its own.
STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return owner_->AddRef(); }
STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return owner_->Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID *iid) {
  if (!iid)
    return E_POINTER;
  *iid = eventIid_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer **container) {
  if (!container)
    return E_POINTER;
  owner_->AddRef();
  *container = owner_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown *sink, DWORD *cookie) {
  if (!cookie)
    return E_POINTER;
  *cookie = 0;
  if (!sink)
    return E_POINTER;
  ComPtr<IUnknown> asked;
  // Asked before the lock is taken, because this runs the sink's own code. The interface found is
  // what gets stored, and it holds the reference that keeps the sink alive until Unadvise.
  if (FAILED(sink->QueryInterface(eventIid_, asked.putVoid())) || !asked)
    return CONNECT_E_CANNOTCONNECT;
  return guardEntry("IConnectionPoint::Advise", [&] {
    std::lock_guard lock(mutex_);
    // When the increment below wraps from 0xFFFFFFFF to 0, further sinks are refused. Cookies are
    // thus never reused, and 0 is never handed out as a valid one.
    if (nextCookie_ == 0)
      return CONNECT_E_ADVISELIMIT;
    sinks_.push_back(Sink{nextCookie_, asked});
    *cookie = nextCookie_++;
    return S_OK;
  });
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
  ComPtr<IUnknown> released; // let go outside the lock
  // Declared after released, so it is destroyed first: the mutex is free when the sink's last
  // reference goes, and a sink's cleanup may call back into this object.
  std::lock_guard lock(mutex_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->cookie == cookie) {
      released = std::move(it->sink);
      sinks_.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections **connections) {
  if (!connections)
    return E_POINTER;
  *connections = nullptr;
  return guardEntry("IConnectionPoint::EnumConnections", [&] {
    using Enum = SnapshotEnum<IEnumConnections, CONNECTDATA>;
    std::vector<Enum::Item> items;
    {
      // Held only while copying; the enumerator is created after the lock is gone.
      std::lock_guard lock(mutex_);
      for (const auto &sink : sinks_)
        items.push_back({sink.sink, sink.cookie});
    }
    return createObject<Enum>(IID_IEnumConnections, reinterpret_cast<void **>(connections),
                              std::move(items), size_t{0});
  });
}

size_t ConnectionPoint::sinkCount() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

// Calls every sink with the event, in the order they were advised. One failing does not stop the
// rest, and with no sinks the result is S_OK.
HRESULT ConnectionPoint::fire(DISPID dispid, std::span<VARIANT> args) {
  // The calls are made from this copy without the lock, so a sink may Advise or Unadvise from its
  // handler. A sink removed during the firing stays alive here and can still receive this event.
  std::vector<ComPtr<IUnknown>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto &sink : sinks_)
      targets.push_back(sink.sink);
  }
  HRESULT first = S_OK;
  for (const auto &target : targets) {
    ComPtr<IDispatch> dispatch;
    HRESULT hr = target->QueryInterface(IID_IDispatch, dispatch.putVoid());
    if (SUCCEEDED(hr)) {
      // Each sink gets its own copy of the arguments: a sink may change BYREF-free
      // arguments it was given, and the next sink must see the originals.
      std::vector<Variant> copies(args.begin(), args.end());
      std::vector<VARIANT> raw(copies.begin(), copies.end());
      hr = invokeDispatch(dispatch.get(), dispid, DISPATCH_METHOD, raw, nullptr);
    }
    // Keeps the earliest failure: results S_OK, E_FAIL, DISP_E_MEMBERNOTFOUND give E_FAIL. A sink
    // without IDispatch counts as a failure too.
    if (FAILED(hr) && SUCCEEDED(first))
      first = hr;
  }
  return first;
}

HRESULT findConnectionPoint(std::span<ConnectionPoint *const> points, REFIID iid,
                            IConnectionPoint **point) {
  if (!point)
    return E_POINTER;
  *point = nullptr;
  // The first point with a matching event interface wins, and entries must not be null. The
  // reference given to the caller lands on the container.
  for (ConnectionPoint *candidate : points) {
    if (candidate->eventIid() == iid) {
      candidate->AddRef();
      *point = candidate;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT enumConnectionPoints(std::span<ConnectionPoint *const> points,
                             IEnumConnectionPoints **enumerator) {
  if (!enumerator)
    return E_POINTER;
  *enumerator = nullptr;
  return guardEntry("IConnectionPointContainer::EnumConnectionPoints", [&] {
    using Enum = SnapshotEnum<IEnumConnectionPoints, IConnectionPoint *>;
    // Each item holds a reference that counts on the container, so the container outlives the
    // enumerator.
    std::vector<Enum::Item> items(points.begin(), points.end());
    return createObject<Enum>(IID_IEnumConnectionPoints, reinterpret_cast<void **>(enumerator),
                              std::move(items), size_t{0});
  });
}

} // namespace platform::com
