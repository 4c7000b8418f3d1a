// platform/mapi/prop_object.cpp - IMAPIProp behaviour shared by every object with properties

#include "platform/mapi/store_impl.h"

#include "platform/base/codepage.h"
#include "platform/mapi/prop_value.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {

// ================================================================================
// Out-parameter allocation

HRESULT allocateProps(const std::vector<PropValue>& values, ULONG* count, LPSPropValue* out) {
  // At least one element is allocated, so an empty list still gives the caller a real buffer with
  // a count of 0. The block is also passed to copyToSPropValue as the parent for further
  // allocations, which is why a failure partway needs just one MAPIFreeBuffer. The out-parameters
  // are written last and stay untouched on failure.
  void* block = nullptr;
  size_t n = std::max<size_t>(1, values.size());
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(n * sizeof(SPropValue)), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* props = static_cast<SPropValue*>(block);
  for (size_t i = 0; i < values.size(); ++i)
    if (HRESULT hr = copyToSPropValue(values[i], &props[i], block); FAILED(hr)) {
      MAPIFreeBuffer(block);
      return hr;
    }
  *count = static_cast<ULONG>(values.size());
  *out = props;
  return S_OK;
}

// Builds the counted tag array that doGetPropList and the named property calls hand out. Room for
// one tag is reserved even when the list is empty; cValues still carries the true count of 0.
HRESULT allocateTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(std::max<size_t>(1, tags.size()))),
                                &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* array = static_cast<SPropTagArray*>(block);
  array->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  *out = array;
  return S_OK;
}

// Copies raw id bytes into a MAPI buffer. The allocation is never smaller than 4 bytes, while the
// reported size stays the real length: an empty id gives size 0 with a non-null pointer.
HRESULT allocateEntryId(std::string_view bytes, ULONG* size, LPENTRYID* out) {
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(bytes.size(), 4)), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  *size = static_cast<ULONG>(bytes.size());
  *out = static_cast<LPENTRYID>(block);
  return S_OK;
}

// An empty list is reported as S_OK with a null array, so callers tell "no problems" from the
// pointer and not from a count.
HRESULT allocateProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out) {
  *out = nullptr;
  if (problems.empty())
    return S_OK;
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(problems.size())),
                                &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* array = static_cast<SPropProblemArray*>(block);
  array->cProblem = static_cast<ULONG>(problems.size());
  std::copy(problems.begin(), problems.end(), array->aProblem);
  *out = array;
  return S_OK;
}

// The structure and both strings share one allocation, so the caller frees everything with a
// single MAPIFreeBuffer on the MAPIERROR. Sizes include the terminator: a 5-character text takes
// 12 bytes in Unicode and 6 otherwise.
HRESULT allocateMapiError(std::string_view text, std::string_view component, bool unicode,
                          LPMAPIERROR* out) {
  std::u16string wideText = utf8ToUtf16(text);
  std::u16string wideComponent = utf8ToUtf16(component);
  size_t textBytes = unicode ? (wideText.size() + 1) * 2 : text.size() + 1;
  size_t componentBytes = unicode ? (wideComponent.size() + 1) * 2 : component.size() + 1;
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(
          static_cast<ULONG>(sizeof(MAPIERROR) + textBytes + componentBytes + 2), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* error = static_cast<MAPIERROR*>(block);
  // The strings start right behind the structure, moved up to an even address because they may be
  // 16-bit. The spare bytes in the allocation cover that step. In Unicode mode the first string
  // has an even byte count, so the second one stays aligned too.
  char* p = reinterpret_cast<char*>(error + 1);
  if (reinterpret_cast<std::uintptr_t>(p) % 2)
    ++p;
  // Copies one string with its terminator to the current position and moves the position past it.
  // Text must therefore be placed with exactly the byte counts used in the allocation.
  auto place = [&](std::string_view narrow, const std::u16string& wide, size_t bytes) {
    char* at = p;
    if (unicode)
      std::memcpy(at, wide.c_str(), bytes);
    else
      std::memcpy(at, std::string(narrow).c_str(), bytes);
    p += bytes;
    return at;
  };
  error->ulVersion = MAPI_ERROR_VERSION;
  error->lpszError = place(text, wideText, textBytes);
  error->lpszComponent = place(component, wideComponent, componentBytes);
  error->ulLowLevelError = 0;
  error->ulContext = 0;
  *out = error;
  return S_OK;
}

// ================================================================================
// Reading properties

namespace {

// The value of `held` in the type asked for (PT_UNSPECIFIED: stored type, wide strings
// with MAPI_UNICODE).
PropValue presented(const HeldProp& held, ULONG wantTag, bool unicode) {
  // Large data is not loaded here. The caller gets an error value under the stored tag with
  // MAPI_E_NOT_ENOUGH_MEMORY, the usual MAPI signal to read the property through OpenProperty as a
  // stream.
  if (held.isLarge())
    return makeError(held.value.tag, MAPI_E_NOT_ENOUGH_MEMORY);
  const PropValue& value = held.value;
  ULONG want = PROP_TYPE(wantTag);
  // With no type asked for, only 8-bit strings are affected by MAPI_UNICODE. A stored 0x0037001E
  // asked for as 0x00370000 comes back as PT_UNICODE with the flag and as PT_STRING8 without it.
  // If the conversion fails, the stored value is returned as it is.
  if (want == PT_UNSPECIFIED) {
    ULONG type = value.type();
    PropValue out;
    if (unicode && type == PT_STRING8 && convertToType(value, PT_UNICODE, &out))
      return out;
    if (unicode && type == PT_MV_STRING8 && convertToType(value, PT_MV_UNICODE, &out))
      return out;
    return value;
  }
  // An explicit type wins over MAPI_UNICODE. A value that cannot be converted is reported as not
  // found, under the tag that was requested.
  PropValue out;
  if (convertToType(value, want, &out))
    return out;
  return makeError(wantTag, MAPI_E_NOT_FOUND);
}

// Wraps a computed value as a held one, so that computed and stored properties go through the same
// type rules.
PropValue presentedValue(const PropValue& value, ULONG wantTag, bool unicode) {
  return presented(heldValue(value), wantTag, unicode);
}

} // namespace

// Returns the code it was given, so a failing method can record its text and return in one
// statement.
HRESULT PropertyObject::noteError(HRESULT hr, std::string text) {
  lastError_ = hr;
  lastErrorText_ = std::move(text);
  return hr;
}

HRESULT PropertyObject::doGetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* out) {
  if (!out)
    return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // The recorded text is used only when the caller asks about the same code that was recorded
    // last. For another code, or when no text was recorded, the general text for that code is
    // returned.
    text = hResult == lastError_ && !lastErrorText_.empty() ? lastErrorText_
                                                            : std::string(mapiErrorText(hResult));
  }
  return allocateMapiError(text, componentName(), (ulFlags & MAPI_UNICODE) != 0, out);
}

void PropertyObject::collect(const std::set<ULONG>* wanted, std::vector<PropValue>* computed) {
  addComputed(wanted, computed);
}

HRESULT PropertyObject::doGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                   LPSPropValue* props) {
  if (!count || !props)
    return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *props = nullptr;
  // Values are gathered under the lock, but the caller's buffer is built after it is released. One
  // value is produced per requested tag, in request order, with failures as PT_ERROR entries in
  // place. A null tag array means every property.
  bool unicode = (flags & MAPI_UNICODE) != 0;
  std::vector<PropValue> values;
  bool errors = false;
  {
    std::lock_guard lock(mutex_);
    if (!tags) {
      std::vector<PropValue> computed;
      collect(nullptr, &computed);
      // Computed values take precedence: a stored value with the same id is left out, so no id is
      // listed from both sources.
      std::set<ULONG> computedIds;
      for (PropValue& value : computed) {
        computedIds.insert(PROP_ID(value.tag));
        values.push_back(presentedValue(value, CHANGE_PROP_TYPE(value.tag, PT_UNSPECIFIED),
                                        unicode));
      }
      for (const auto& [id, held] : held()) {
        if (computedIds.count(id))
          continue;
        values.push_back(presented(held, CHANGE_PROP_TYPE(held.value.tag, PT_UNSPECIFIED),
                                   unicode));
      }
    } else {
      // Computing is limited to the ids that were asked for, and is skipped when none of them is
      // computed.
      std::set<ULONG> wanted;
      for (ULONG i = 0; i < tags->cValues; ++i)
        if (isComputed(PROP_ID(tags->aulPropTag[i])))
          wanted.insert(PROP_ID(tags->aulPropTag[i]));
      std::vector<PropValue> computed;
      if (!wanted.empty())
        collect(&wanted, &computed);
      for (ULONG i = 0; i < tags->cValues; ++i) {
        ULONG tag = tags->aulPropTag[i];
        ULONG id = PROP_ID(tag);
        // Matching is by id alone, because the requested type may differ from the computed one;
        // presentedValue does the conversion. An id that was expected to be computed but produced
        // nothing falls through to the stored values, and then to MAPI_E_NOT_FOUND.
        auto hit = std::find_if(computed.begin(), computed.end(),
                                [id](const PropValue& v) { return PROP_ID(v.tag) == id; });
        if (hit != computed.end()) {
          values.push_back(presentedValue(*hit, tag, unicode));
          continue;
        }
        auto it = held().find(id);
        if (it == held().end()) {
          values.push_back(makeError(tag, MAPI_E_NOT_FOUND));
          continue;
        }
        values.push_back(presented(it->second, tag, unicode));
      }
    }
  }
  // Any error entry, including the one for a large value, turns the result into
  // MAPI_W_ERRORS_RETURNED. That is a success code, so callers testing with FAILED must still look
  // at each tag's type.
  for (const PropValue& value : values)
    errors = errors || value.isError();
  if (HRESULT hr = allocateProps(values, count, props); FAILED(hr))
    return hr;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropertyObject::doGetPropList(ULONG flags, LPSPropTagArray* tags) {
  if (!tags)
    return MAPI_E_INVALID_PARAMETER;
  *tags = nullptr;
  std::vector<ULONG> list;
  {
    std::lock_guard lock(mutex_);
    std::vector<PropValue> computed;
    collect(nullptr, &computed);
    // Each id is listed once, and computed properties come first, so their tag is the one reported
    // when a stored value has the same id.
    std::set<ULONG> seen;
    for (const PropValue& value : computed)
      if (seen.insert(PROP_ID(value.tag)).second)
        list.push_back(value.tag);
    for (const auto& [id, held] : held())
      if (seen.insert(id).second)
        list.push_back(held.value.tag);
  }
  // Only the type half of the tag changes, for example 0x0037001E becomes 0x0037001F.
  if (flags & MAPI_UNICODE)
    for (ULONG& tag : list)
      if (PROP_TYPE(tag) == PT_STRING8)
        tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  return allocateTagArray(list, tags);
}

// ================================================================================
// Changing properties

HRESULT PropertyObject::changed(const std::vector<ULONG>&, const std::vector<ULONG>&) {
  return S_OK;
}

HRESULT PropertyObject::doSetProps(ULONG count, LPSPropValue props,
                                   LPSPropProblemArray* problems) {
  if (problems)
    *problems = nullptr;
  if (count && !props)
    return MAPI_E_INVALID_PARAMETER;
  // Each property is judged on its own: a refused one is recorded with its index in the caller's
  // array and the rest are still stored. The call then returns S_OK, so a caller that passes no
  // problems pointer does not learn of refusals.
  std::vector<SPropProblem> found;
  std::vector<ULONG> setIds;
  {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = checkWritable(); FAILED(hr))
      return hr;
    for (ULONG i = 0; i < count; ++i) {
      const SPropValue& in = props[i];
      ULONG id = PROP_ID(in.ulPropTag);
      ULONG type = PROP_TYPE(in.ulPropTag);
      if (type == PT_ERROR)
        continue; // MAPI ignores error values handed to SetProps
      if (id == PROP_ID_NULL || id == PROP_ID_INVALID) {
        found.push_back({i, in.ulPropTag, MAPI_E_INVALID_PARAMETER});
        continue;
      }
      if (isComputed(id)) {
        found.push_back({i, in.ulPropTag, MAPI_E_COMPUTED});
        continue;
      }
      if (!isStorableType(type)) {
        found.push_back({i, in.ulPropTag, MAPI_E_INVALID_TYPE});
        continue;
      }
      PropValue value;
      if (HRESULT hr = propValueFromSPropValue(in, &value); FAILED(hr)) {
        found.push_back({i, in.ulPropTag, hr});
        continue;
      }
      // Values are keyed by id without the type, so setting 0x0037001F replaces a value held as
      // 0x0037001E instead of standing beside it.
      held()[id] = heldValue(std::move(value));
      setIds.push_back(id);
    }
    // The hook runs once for the whole batch, and not at all when nothing was accepted.
    if (!setIds.empty())
      if (HRESULT hr = changed(setIds, {}); FAILED(hr))
        return hr;
  }
  if (problems)
    return allocateProblems(found, problems);
  return S_OK;
}

HRESULT PropertyObject::doDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems)
    *problems = nullptr;
  if (!tags)
    return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> found;
  std::vector<ULONG> removed;
  {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = checkWritable(); FAILED(hr))
      return hr;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      // The type in the tag is ignored, so any tag with the right id removes the property. An id
      // listed twice is removed the first time and reported as MAPI_E_NOT_FOUND the second.
      ULONG id = PROP_ID(tag);
      if (isComputed(id)) {
        found.push_back({i, tag, MAPI_E_COMPUTED});
        continue;
      }
      if (!held().erase(id)) {
        found.push_back({i, tag, MAPI_E_NOT_FOUND});
        continue;
      }
      removed.push_back(id);
    }
    if (!removed.empty())
      if (HRESULT hr = changed({}, removed); FAILED(hr))
        return hr;
  }
  if (problems)
    return allocateProblems(found, problems);
  return S_OK;
}

HRESULT PropertyObject::commitStream(ULONG tag, std::shared_ptr<StagedData> data) {
  // Takes the finished contents of a property stream and makes them the property's value.
  // Writability is checked here again, since the object's state may differ from when the stream
  // was opened.
  std::lock_guard lock(mutex_);
  if (HRESULT hr = checkWritable(); FAILED(hr))
    return hr;
  // The property is first set up as large data that refers to the staged bytes. If the size is
  // within the inline limit, the bytes are read back and the whole entry is replaced by an
  // ordinary value.
  HeldProp held;
  held.value.tag = tag;
  held.size = data->size();
  held.staged = std::move(data);
  // Small data is kept as a value, so GetProps and tables can return it.
  if (held.size <= StoreDatabase::kInlineLimit) {
    std::string bytes(static_cast<size_t>(held.size), '\0');
    size_t done = 0;
    if (HRESULT hr = held.staged->read(0, bytes.data(), bytes.size(), &done); FAILED(hr))
      return hr;
    PropValue value;
    if (PROP_TYPE(tag) == PT_UNICODE) {
      value.tag = tag;
      // Byte pairs are joined low byte first, so 41 00 becomes U+0041. The casts to unsigned char
      // keep bytes of 0x80 and above from being sign-extended into the other half. An odd last
      // byte has no partner and is left out.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        value.wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                   (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    } else {
      value.tag = tag;
      value.bytes = std::move(bytes);
    }
    held = heldValue(std::move(value));
  }
  // The local variable hides the accessor of the same name, hence the explicit this.
  this->held()[PROP_ID(tag)] = std::move(held);
  return changed({PROP_ID(tag)}, {});
}

HRESULT PropertyObject::openOther(ULONG, REFIID, ULONG, LPUNKNOWN*) {
  return MAPI_E_INTERFACE_NOT_SUPPORTED;
}

// Gives the bytes a stream shows for a value: UTF-16 units low byte first, so U+20AC becomes AC
// 20, the order commitStream reads back. Other types use their byte string directly, and no
// terminator is added.
std::string streamBytesOf(const PropValue& value) {
  if (value.type() == PT_UNICODE) {
    std::string out;
    for (char16_t unit : value.wide) {
      out.push_back(static_cast<char>(unit & 0xFF));
      out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
  }
  return value.bytes;
}

HRESULT PropertyObject::doOpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                       LPUNKNOWN* out) {
  if (!out || !iid)
    return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // Interfaces other than IStream go to openOther, which derived objects can override; the version
  // here refuses them all.
  if (*iid != IID_IStream)
    return openOther(tag, *iid, flags, out);
  ULONG type = PROP_TYPE(tag);
  if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE)
    return MAPI_E_NO_SUPPORT;
  // Write access can be asked for through the MAPI flags or through the storage mode in options.
  // Either way the writability and computed-property checks below apply.
  bool create = (flags & MAPI_CREATE) != 0;
  bool modify = (flags & MAPI_MODIFY) != 0 || create ||
                (options & (STGM_WRITE | STGM_READWRITE)) != 0;
  if (create && !(flags & MAPI_MODIFY))
    return MAPI_E_INVALID_PARAMETER; // MAPI_CREATE needs MAPI_MODIFY
  HeldProp source;
  {
    std::lock_guard lock(mutex_);
    if (modify)
      if (HRESULT hr = checkWritable(); FAILED(hr))
        return hr;
    if (isComputed(PROP_ID(tag)) && modify)
      return MAPI_E_COMPUTED;
    // The value is copied out under the lock, and the stream is created from that copy after the
    // lock is released. A missing property can be opened only with MAPI_CREATE, starting from an
    // empty value of the requested tag.
    auto it = held().find(PROP_ID(tag));
    if (it == held().end()) {
      if (!create)
        return MAPI_E_NOT_FOUND;
      source.value.tag = tag;
    } else {
      source = it->second;
      // A small value is converted to the requested type before streaming, for example PT_STRING8
      // opened as PT_UNICODE. Large data is passed on without conversion.
      if (!source.isLarge() && source.value.type() != type) {
        PropValue converted;
        if (!convertToType(source.value, type, &converted))
          return MAPI_E_NOT_FOUND;
        source = heldValue(std::move(converted));
      }
    }
  }
  com::ComPtr<IUnknown> self(identity());
  IStream* stream = nullptr;
  if (HRESULT hr = createPropertyStream(this, self, tag, source, modify, create, &stream);
      FAILED(hr))
    return hr;
  *out = stream;
  return S_OK;
}

// ================================================================================
// Copies between objects

HRESULT PropertyObject::copyContentsTo(IUnknown*, REFIID, ULONG) { return S_OK; }

HRESULT PropertyObject::copyValuesTo(IMAPIProp* dest, const std::vector<ULONG>& ids, ULONG flags,
                                     LPSPropProblemArray* problems) {
  // Shared by doCopyTo and doCopyProps. The source values are copied out under this object's lock,
  // which is released before any call on the destination. Holding it would risk a deadlock when
  // the destination is this same object or is being copied the other way. Ids that are absent or
  // computed are skipped without a problem entry.
  std::vector<PropValue> small;
  std::vector<HeldProp> large;
  {
    std::lock_guard lock(mutex_);
    for (ULONG id : ids) {
      auto it = held().find(id);
      if (it == held().end() || isComputed(id))
        continue;
      if (it->second.isLarge())
        large.push_back(it->second);
      else
        small.push_back(it->second.value);
    }
  }
  if (flags & MAPI_NOREPLACE) {
    // Keep what the destination has already.
    std::vector<ULONG> tags;
    for (const PropValue& v : small)
      tags.push_back(v.tag);
    for (const HeldProp& h : large)
      tags.push_back(h.value.tag);
    if (!tags.empty()) {
      MapiBuffer<SPropTagArray> tagArray;
      if (HRESULT hr = allocateTagArray(tags, tagArray.put()); FAILED(hr))
        return hr;
      ULONG count = 0;
      MapiBuffer<SPropValue> existing;
      dest->GetProps(tagArray.get(), 0, &count, existing.put());
      std::set<ULONG> present;
      for (ULONG i = 0; existing && i < count; ++i)
        if (PROP_TYPE(existing.get()[i].ulPropTag) != PT_ERROR)
          present.insert(PROP_ID(existing.get()[i].ulPropTag));
      std::erase_if(small, [&](const PropValue& v) { return present.count(PROP_ID(v.tag)); });
      std::erase_if(large, [&](const HeldProp& h) { return present.count(PROP_ID(h.value.tag)); });
    }
  }
  // Small values go over in one SetProps call, which is also the only step that fills in the
  // problems array.
  if (!small.empty()) {
    ULONG count = 0;
    MapiBuffer<SPropValue> values;
    if (HRESULT hr = allocateProps(small, &count, values.put()); FAILED(hr))
      return hr;
    if (HRESULT hr = dest->SetProps(count, values.get(), problems); FAILED(hr))
      return hr;
  }
  // Large values are streamed one by one. A failure stops the copy and leaves what was already
  // written to the destination in place.
  for (const HeldProp& h : large) {
    com::ComPtr<IStream> target;
    if (HRESULT hr = dest->OpenProperty(h.value.tag, &IID_IStream, STGM_WRITE,
                                        MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(target.put()));
        FAILED(hr))
      return hr;
    com::ComPtr<IStream> source;
    if (HRESULT hr = createPropertyStream(this, nullptr, h.value.tag, h, false, false,
                                          source.put());
        FAILED(hr))
      return hr;
    ULARGE_INTEGER all;
    // The largest possible count makes CopyTo run to the end of the source, whatever its size.
    all.QuadPart = ~0ULL;
    if (HRESULT hr = source->CopyTo(target.get(), all, nullptr, nullptr); FAILED(hr))
      return hr;
    // The copied bytes have to be committed on the target stream before it is released; for
    // streams of this class of object that is the point where a value is stored.
    if (HRESULT hr = target->Commit(0); FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT PropertyObject::doCopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray exclude,
                                 LPCIID iid, LPVOID dest, ULONG flags,
                                 LPSPropProblemArray* problems) {
  if (problems)
    *problems = nullptr;
  if (!dest || !iid || (ciidExclude && !rgiidExclude))
    return MAPI_E_INVALID_PARAMETER;
  if (flags & MAPI_MOVE)
    return MAPI_E_NO_SUPPORT;
  auto* unknown = static_cast<IUnknown*>(dest);
  com::ComPtr<IMAPIProp> target;
  if (HRESULT hr = unknown->QueryInterface(IID_IMAPIProp, target.putVoid()); FAILED(hr))
    return hr;
  std::vector<ULONG> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, held] : held())
      ids.push_back(id);
  }
  // Exclusion compares ids only, so the type given in an excluded tag does not matter.
  if (exclude)
    for (ULONG i = 0; i < exclude->cValues; ++i)
      std::erase(ids, PROP_ID(exclude->aulPropTag[i]));
  if (HRESULT hr = copyValuesTo(target.get(), ids, flags, problems); FAILED(hr))
    return hr;
  // Excluding the very interface named by iid still copies the properties but leaves out the
  // object's contents, which copyContentsTo handles.
  bool excluded = false;
  for (ULONG i = 0; i < ciidExclude; ++i)
    excluded = excluded || rgiidExclude[i] == *iid;
  if (excluded)
    return S_OK;
  return copyContentsTo(unknown, *iid, flags);
}

HRESULT PropertyObject::doCopyProps(LPSPropTagArray include, LPCIID iid, LPVOID dest, ULONG flags,
                                    LPSPropProblemArray* problems) {
  if (problems)
    *problems = nullptr;
  if (!include || !dest || !iid)
    return MAPI_E_INVALID_PARAMETER;
  if (flags & MAPI_MOVE)
    return MAPI_E_NO_SUPPORT;
  com::ComPtr<IMAPIProp> target;
  if (HRESULT hr = static_cast<IUnknown*>(dest)->QueryInterface(IID_IMAPIProp, target.putVoid());
      FAILED(hr))
    return hr;
  std::vector<ULONG> ids;
  for (ULONG i = 0; i < include->cValues; ++i)
    ids.push_back(PROP_ID(include->aulPropTag[i]));
  HRESULT hr = copyValuesTo(target.get(), ids, flags, problems);
  if (FAILED(hr))
    return hr;
  // Recipients and attachments are contents and not plain values, so naming either one hands over
  // to copyContentsTo. The return on the first match keeps the contents from being copied twice
  // when both are listed.
  for (ULONG i = 0; i < include->cValues; ++i) {
    ULONG tag = include->aulPropTag[i];
    if (PROP_ID(tag) == PROP_ID(PR_MESSAGE_RECIPIENTS) ||
        PROP_ID(tag) == PROP_ID(PR_MESSAGE_ATTACHMENTS))
      return copyContentsTo(static_cast<IUnknown*>(dest), *iid, flags);
  }
  return S_OK;
}

// ================================================================================
// Named properties

HRESULT PropertyObject::doGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                          LPSPropTagArray* tags) {
  if (!tags)
    return MAPI_E_INVALID_PARAMETER;
  *tags = nullptr;
  ObjectId store = namedPropStore();
  if (!store || !database_)
    return MAPI_E_NO_SUPPORT;
  if (count && !names)
    return MAPI_E_INVALID_PARAMETER;
  // A count of 0 asks for every named property of the store. The tags carry PT_UNSPECIFIED because
  // a name maps to an id and says nothing about the type: id 0x8005 gives 0x80050000.
  if (count == 0) {
    std::vector<std::pair<ULONG, NamedProp>> all;
    if (HRESULT hr = database_->listNamedProps(store, &all); FAILED(hr))
      return hr;
    std::vector<ULONG> list;
    for (const auto& entry : all)
      list.push_back(PROP_TAG(PT_UNSPECIFIED, entry.first));
    return allocateTagArray(list, tags);
  }
  // All names are checked and converted before the database is called, so one malformed entry
  // fails the request before any id can be created.
  std::vector<NamedProp> wanted;
  for (ULONG i = 0; i < count; ++i) {
    const MAPINAMEID* name = names[i];
    if (!name || !name->lpguid)
      return MAPI_E_INVALID_PARAMETER;
    NamedProp prop;
    prop.guid = guidBytes(*name->lpguid);
    prop.kind = name->ulKind;
    if (name->ulKind == MNID_ID) {
      prop.id = name->Kind.lID;
    } else if (name->ulKind == MNID_STRING) {
      if (!name->Kind.lpwstrName)
        return MAPI_E_INVALID_PARAMETER;
      const WCHAR* text = name->Kind.lpwstrName;
      while (*text)
        prop.name.push_back(*text++);
    } else {
      return MAPI_E_INVALID_PARAMETER;
    }
    wanted.push_back(std::move(prop));
  }
  std::vector<ULONG> ids;
  if (HRESULT hr = database_->getIdsFromNames(store, wanted, (flags & MAPI_CREATE) != 0, &ids);
      FAILED(hr))
    return hr;
  std::vector<ULONG> list;
  bool errors = false;
  for (ULONG id : ids) {
    // An id of 0 marks a name without a mapping. It keeps its place in the result as a PT_ERROR
    // tag, so positions still match the caller's names, and the call returns the warning code.
    list.push_back(id ? PROP_TAG(PT_UNSPECIFIED, id) : PROP_TAG(PT_ERROR, 0));
    errors = errors || !id;
  }
  if (HRESULT hr = allocateTagArray(list, tags); FAILED(hr))
    return hr;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropertyObject::doGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG,
                                          ULONG* count, LPMAPINAMEID** names) {
  if (!tags || !count || !names)
    return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *names = nullptr;
  ObjectId store = namedPropStore();
  if (!store || !database_)
    return MAPI_E_NO_SUPPORT;
  std::vector<ULONG> ids;
  std::vector<std::optional<NamedProp>> found;
  // A null tag array asks for all names and has the array filled in on return. The guid filter
  // applies only in this mode; for given tags it is not consulted.
  bool listAll = *tags == nullptr;
  if (listAll) {
    std::vector<std::pair<ULONG, NamedProp>> all;
    if (HRESULT hr = database_->listNamedProps(store, &all); FAILED(hr))
      return hr;
    std::string wantGuid = guid ? guidBytes(*guid) : std::string();
    for (auto& entry : all) {
      if (guid && entry.second.guid != wantGuid)
        continue;
      ids.push_back(entry.first);
      found.emplace_back(std::move(entry.second));
    }
  } else {
    for (ULONG i = 0; i < (*tags)->cValues; ++i)
      ids.push_back(PROP_ID((*tags)->aulPropTag[i]));
    if (HRESULT hr = database_->getNamesFromIds(store, ids, &found); FAILED(hr))
      return hr;
  }
  // One buffer: the pointer array, then each name with its GUID and string.
  void* block = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(1, ids.size()) *
                                                   sizeof(LPMAPINAMEID)),
                                &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  // From here the early returns free the block, together with everything chained to it by
  // MAPIAllocateMore. Ownership passes to the caller only at the release near the end.
  MapiBuffer<void> holder(block);
  auto* array = static_cast<LPMAPINAMEID*>(block);
  bool errors = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // An id without a name leaves a null pointer at its position, so the result stays parallel to
    // the ids and the caller must check each entry.
    array[i] = nullptr;
    if (!found[i]) {
      errors = true;
      continue;
    }
    void* entry = nullptr;
    // Space for the terminator is always counted, so the copy below ends the string; for a numeric
    // name the text area is simply left unused.
    size_t textBytes = (found[i]->name.size() + 1) * sizeof(WCHAR);
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(sizeof(MAPINAMEID) + sizeof(GUID) + textBytes),
                                block, &entry)))
      return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* name = static_cast<MAPINAMEID*>(entry);
    auto* g = reinterpret_cast<GUID*>(name + 1);
    *g = guidFromBytes(found[i]->guid);
    name->lpguid = g;
    name->ulKind = found[i]->kind;
    if (found[i]->kind == MNID_ID) {
      name->Kind.lID = found[i]->id;
    } else {
      auto* text = reinterpret_cast<WCHAR*>(g + 1);
      std::memcpy(text, found[i]->name.c_str(), textBytes);
      name->Kind.lpwstrName = text;
    }
    array[i] = name;
  }
  // The tag array is the last thing that can fail. The count and names are set after it, so a
  // failed call leaves them at 0 and null.
  if (listAll) {
    std::vector<ULONG> list;
    for (ULONG id : ids)
      list.push_back(PROP_TAG(PT_UNSPECIFIED, id));
    if (HRESULT hr = allocateTagArray(list, tags); FAILED(hr))
      return hr;
  }
  *count = static_cast<ULONG>(ids.size());
  *names = static_cast<LPMAPINAMEID*>(holder.release());
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

} // namespace platform::mapi
