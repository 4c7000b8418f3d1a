// gateway/config/snapin/CClassFactory.h - the snap-in's class factory, served for both classes
//
// CreateInstance chooses the object by the interface asked for, not by the class the
// factory was obtained for: IExtendPropertySheet(2) makes an extension, ISnapinAbout an
// about object.
// Failures: E_FAIL for a null out pointer, CLASS_E_NOAGGREGATION, E_NOINTERFACE,
//   E_OUTOFMEMORY.
#pragma once

#include "platform/com/class_factory.h"

#include <atomic>

DEFINE_GUID(CLSID_CPropSheetExtension, 0xE298282C, 0xD5B5, 0x4F7B, 0xAA, 0x41, 0x31, 0x1A, 0x24,
            0x7B, 0x60, 0xA1);
DEFINE_GUID(CLSID_CSnapinAbout, 0x27150CAF, 0xD3C5, 0x4DB7, 0x98, 0xD2, 0x97, 0x3A, 0x2D, 0x13,
            0xD2, 0xD7);

class CClassFactory final : public IClassFactory {
public:
  CClassFactory();

  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) override;
  STDMETHOD(LockServer)(BOOL lock) override;

private:
  ~CClassFactory();

  std::atomic<ULONG> m_cref{0};
};
