// platform/com/property_bag.cpp - the in-memory property bag

#include "platform/com/property_bag.h"

namespace platform::com {
namespace {

// Keeps named variants in a vector guarded by one mutex and finds them by a linear search with an
// ASCII case-insensitive compare. Write stores a detached copy, replacing a match or appending,
// and Read copies or converts the stored value into the caller's variant.
bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (x >= u'A' && x <= u'Z')
      x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z')
      y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y)
      return false;
  }
  return true;
}

} // namespace

STDMETHODIMP MemoryPropertyBag::Read(LPCOLESTR name, VARIANT *value, IErrorLog *) {
  if (!name || !value)
    return E_POINTER;
  std::lock_guard lock(mutex_);
  for (const auto &[key, stored] : entries_) {
    if (!sameName(key, name))
      continue;
    if (value->vt == VT_EMPTY)
      return VariantCopy(value, &stored);
    VARTYPE wanted = value->vt;
    // Converts into a temporary, so a failed conversion leaves the caller's variant as it was.
    Variant converted;
    HRESULT hr = VariantChangeType(&converted, &stored, 0, wanted);
    if (FAILED(hr))
      return hr;
    VariantClear(value);
    return converted.detach(value);
  }
  return E_INVALIDARG;
}

STDMETHODIMP MemoryPropertyBag::Write(LPCOLESTR name, VARIANT *value) {
  if (!name || !value)
    return E_POINTER;
  return guardEntry("IPropertyBag::Write", [&] {
    Variant copy;
    // VariantCopyInd follows VT_BYREF, so the bag keeps the value itself and not a pointer into
    // the caller's memory. Copying before the lock keeps that work outside it.
    HRESULT hr = VariantCopyInd(&copy, value);
    if (FAILED(hr))
      return hr;
    std::lock_guard lock(mutex_);
    for (auto &[key, stored] : entries_) {
      if (sameName(key, name)) {
        // Only the value changes: writing "Width" and then "WIDTH" leaves one entry, still named
        // "Width" and in its first place.
        stored = std::move(copy);
        return S_OK;
      }
    }
    entries_.emplace_back(std::u16string(name), std::move(copy));
    return S_OK;
  });
}

std::vector<std::u16string> MemoryPropertyBag::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> out;
  for (const auto &entry : entries_)
    out.push_back(entry.first);
  return out;
}

ComPtr<MemoryPropertyBag> createPropertyBag() { return makeObject<MemoryPropertyBag>(); }

} // namespace platform::com
