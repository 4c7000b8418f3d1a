// clientext/tests/fixed_props_object.h - a MAPI object with a property set the test chooses
//
// FixedPropsObject answers GetProps (all properties, or a tag list with PT_ERROR entries
// and MAPI_W_ERRORS_RETURNED for missing ones) and SetProps from values it owns, and can
// be told to fail its next reads, so the diagnostics can be shown each outcome.
#pragma once

#include "platform/com/object.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_interfaces.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

class FixedPropsObject : public platform::com::ComObject<FixedPropsObject, IMAPIProp> {
public:
  void put(const SPropValue &value) {
    for (auto &kept : values_)
      if (PROP_ID(kept.value.ulPropTag) == PROP_ID(value.ulPropTag)) {
        kept = own(value);
        return;
      }
    values_.push_back(own(value));
  }
  // The next GetProps calls answer these failures, in order.
  std::deque<HRESULT> getFailures;
  int deletes = 0;
  int saves = 0;

  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR *) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SaveChanges(ULONG) override {
    ++saves;
    return S_OK;
  }
  STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG *count, LPSPropValue *values) override {
    *count = 0;
    *values = nullptr;
    if (!getFailures.empty()) {
      HRESULT hr = getFailures.front();
      getFailures.pop_front();
      return hr;
    }
    for (auto &kept : values_)
      fix(kept);
    std::vector<SPropValue> out;
    bool missing = false;
    if (!tags) {
      for (auto &kept : values_)
        out.push_back(kept.value);
    } else {
      for (ULONG i = 0; i < tags->cValues; ++i) {
        const Kept *found = find(tags->aulPropTag[i]);
        if (found) {
          out.push_back(found->value);
          continue;
        }
        SPropValue error{};
        error.ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[i], PT_ERROR);
        error.Value.err = MAPI_E_NOT_FOUND;
        out.push_back(error);
        missing = true;
      }
    }
    // One buffer, as MAPI hands it out; the values point into this object's storage,
    // which outlives the test's reads.
    void *buffer = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (out.size() + 1)), &buffer);
    if (!out.empty())
      std::memcpy(buffer, out.data(), sizeof(SPropValue) * out.size());
    *values = static_cast<LPSPropValue>(buffer);
    *count = static_cast<ULONG>(out.size());
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  }
  STDMETHODIMP GetPropList(ULONG, LPSPropTagArray *) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN *) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray *problems) override {
    if (problems)
      *problems = nullptr;
    for (ULONG i = 0; i < count; ++i)
      put(values[i]);
    return S_OK;
  }
  STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray *problems) override {
    if (problems)
      *problems = nullptr;
    ++deletes;
    return S_OK;
  }
  STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                      ULONG, LPSPropProblemArray *) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                         LPSPropProblemArray *) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray *, LPGUID, ULONG, ULONG *,
                               LPMAPINAMEID **) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID *, ULONG, LPSPropTagArray *) override {
    return MAPI_E_NO_SUPPORT;
  }

private:
  struct Kept {
    SPropValue value{};
    std::string text;
    std::vector<BYTE> bytes;
  };
  Kept own(const SPropValue &value) {
    Kept kept;
    kept.value = value;
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA)
      kept.text = value.Value.lpszA;
    if (PROP_TYPE(value.ulPropTag) == PT_BINARY && value.Value.bin.lpb)
      kept.bytes.assign(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
    return kept;
  }
  const Kept *find(ULONG tag) {
    for (auto &kept : values_)
      if (kept.value.ulPropTag == tag)
        return fix(kept);
    return nullptr;
  }
  // Points a kept value at its own storage (which moves with the vector).
  static const Kept *fix(Kept &kept) {
    if (PROP_TYPE(kept.value.ulPropTag) == PT_STRING8)
      kept.value.Value.lpszA = kept.text.data();
    if (PROP_TYPE(kept.value.ulPropTag) == PT_BINARY)
      kept.value.Value.bin.lpb = kept.bytes.data();
    return &kept;
  }
  std::vector<Kept> values_;
};
