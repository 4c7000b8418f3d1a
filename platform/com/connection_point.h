// platform/com/connection_point.h - connection points: event sinks of an object
//
// IConnectionPointContainer, IConnectionPoint and their enumerators as Windows declares
// them, and ConnectionPoint, the one implementation: an object that fires events
// embeds one ConnectionPoint per event interface (a member, sharing the object's
// reference count, as ATL embeds them) and answers FindConnectionPoint with it.
// Advise asks the sink for the event interface; fire() calls every advised sink's
// IDispatch::Invoke with the DISPID and arguments, outside the point's lock, so a
// sink may unadvise from inside its handler.
// Failures: CONNECT_E_CANNOTCONNECT (the sink lacks the event interface),
//   CONNECT_E_NOCONNECTION (unknown cookie), E_POINTER, E_OUTOFMEMORY.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

#include <mutex>
#include <span>
#include <vector>

DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
            0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34,
            0x1D, 0x07);

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown *pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : public IUnknown {
  PLIM_INTERFACE(IEnumConnections, IUnknown, IID_IEnumConnections)
  STDMETHOD(Next)(ULONG count, CONNECTDATA *items, ULONG *fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnections **clone) = 0;
};

struct IEnumConnectionPoints : public IUnknown {
  PLIM_INTERFACE(IEnumConnectionPoints, IUnknown, IID_IEnumConnectionPoints)
  STDMETHOD(Next)(ULONG count, IConnectionPoint **items, ULONG *fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnectionPoints **clone) = 0;
};

struct IConnectionPoint : public IUnknown {
  PLIM_INTERFACE(IConnectionPoint, IUnknown, IID_IConnectionPoint)
  STDMETHOD(GetConnectionInterface)(IID *iid) = 0;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer **container) = 0;
  STDMETHOD(Advise)(IUnknown *sink, DWORD *cookie) = 0;
  STDMETHOD(Unadvise)(DWORD cookie) = 0;
  STDMETHOD(EnumConnections)(IEnumConnections **connections) = 0;
};

struct IConnectionPointContainer : public IUnknown {
  PLIM_INTERFACE(IConnectionPointContainer, IUnknown, IID_IConnectionPointContainer)
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints **points) = 0;
  STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint **point) = 0;
};

namespace platform::com {

// One event interface of an object. Its reference count is its owner's: AddRef and
// Release go to `owner`, which must outlive nothing it does not own (the point is a
// member of the owner).
class ConnectionPoint final : public IConnectionPoint {
public:
  ConnectionPoint(IConnectionPointContainer *owner, REFIID eventIid);
  ConnectionPoint(const ConnectionPoint &) = delete;
  ConnectionPoint &operator=(const ConnectionPoint &) = delete;
  ~ConnectionPoint();

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetConnectionInterface(IID *iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer **container) override;
  STDMETHODIMP Advise(IUnknown *sink, DWORD *cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections **connections) override;

  REFIID eventIid() const { return eventIid_; }
  size_t sinkCount() const;
  // Calls DISPATCH_METHOD `dispid` on every sink with `args` (left to right). Returns
  // S_OK, or the first failure a sink returned (every sink is still called).
  HRESULT fire(DISPID dispid, std::span<VARIANT> args = {});

private:
  struct Sink {
    DWORD cookie;
    ComPtr<IUnknown> sink; // the sink as asked for the event interface
  };

  IConnectionPointContainer *owner_;
  IID eventIid_;
  mutable std::mutex mutex_; // guards sinks_ and nextCookie_
  std::vector<Sink> sinks_;
  DWORD nextCookie_ = 1;
};

// FindConnectionPoint over an owner's points.
HRESULT findConnectionPoint(std::span<ConnectionPoint *const> points, REFIID iid,
                            IConnectionPoint **point);
// EnumConnectionPoints over an owner's points.
HRESULT enumConnectionPoints(std::span<ConnectionPoint *const> points,
                             IEnumConnectionPoints **enumerator);

} // namespace platform::com
