// platform/com/class_factory.cpp - the generic class factory and the module lock count

#include "platform/com/class_factory.h"

#include "platform/com/module.h"

namespace platform::com {
namespace {
// Live objects and LockServer locks of this binary (each in-process server library
// carries its own copy of the layer, hence its own count).
std::atomic<LONG> gModuleLocks{0};
// Atomic because the hook may be set on one thread while another gives back the last lock.
std::atomic<void (*)()> gUnlockedHook{nullptr};
} // namespace

namespace detail {

LONG lockModuleCount() { return gModuleLocks.fetch_add(1, std::memory_order_relaxed) + 1; }

// Only the thread that takes the count from 1 to 0 sees zero, so the hook runs once for each such
// drop, on that thread. It can run again if the count rises and falls once more.
LONG unlockModuleCount() {
  LONG left = gModuleLocks.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // replaced meanwhile.
    if (void (*hook)() = gUnlockedHook.load())
      hook();
  }
  return left;
}

} // namespace detail

void lockModule() {
  if (CComModule *module = binaryModule())
    module->Lock();
  else
    detail::lockModuleCount();
}

// Makes the same choice as lockModule, so that a lock goes back to the count it was taken from.
void unlockModule() {
  if (CComModule *module = binaryModule())
    module->Unlock();
  else
    detail::unlockModuleCount();
}

LONG moduleLockCount() { return gModuleLocks.load(); }

void setModuleUnlockedHook(void (*hook)()) { gUnlockedHook.store(hook); }

STDMETHODIMP ClassFactory::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_POINTER;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<IClassFactory *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ClassFactory::AddRef() { return refs_.fetch_add(1) + 1; }

STDMETHODIMP_(ULONG) ClassFactory::Release() {
  // The acquire half makes other threads' earlier work on the object visible before the delete.
  // The result is kept in a local because refs_ is gone afterwards.
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0)
    delete this;
  return left;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  return guardEntry("IClassFactory::CreateInstance", [&] { return creator_(outer, riid, ppv); });
}

STDMETHODIMP ClassFactory::LockServer(BOOL lock) {
  if (lock)
    lockModule();
  else
    unlockModule();
  return S_OK;
}

ComPtr<IClassFactory> makeClassFactory(CreatorFunction creator) {
  ComPtr<IClassFactory> factory;
  auto *made = new (std::nothrow) ClassFactory(creator);
  if (made) {
    // refs_ starts at 0, so this first reference is the one the ComPtr takes over and later
    // releases.
    made->AddRef();
    factory.attach(made);
  }
  return factory;
}

} // namespace platform::com
