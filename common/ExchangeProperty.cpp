// common/ExchangeProperty.cpp - typed properties and the property array

#include "common/ExchangeProperty.h"

#include "common/ExecutionTrace.h"
#include "platform/base/codepage.h"
#include "platform/mapi/mapi_alloc.h"

#include <cstring>

namespace {

// Moves a group of MAPI properties between an object and the caller's variables in one call. Each
// typed property registers with its array when constructed, and the array then works by position:
// tag i, value i and property i belong together. On a read the array fetches the values and each
// property copies its own out or takes its default. On a write each property fills its record,
// which may point straight into the caller's variable. Variables and properties must therefore
// outlive the array's calls.
constexpr int kNormalLevel = 4;
constexpr int kDiagnosticLevel = 1;

// 1 January 1970 00:00:00 as a FILETIME.
constexpr ULONGLONG kEpoch1970 = 116444736000000000ULL;
// The last instant the framework's time holds (the end of the year 3000).
constexpr ULONGLONG kEndOf3000 = 441796895999999999ULL;

bool typeMatches(const SPropValue& value, ULONG type) { return PROP_TYPE(value.ulPropTag) == type; }

} // namespace

// ================================================================================
// The base property

ExchangeProperty::ExchangeProperty(ExchangePropertyArray& owner, ULONG tag, bool hasDefault)
    : hasDefault_(hasDefault), tag_(tag), owner_(owner) {
  owner_.Add(this);
}

// Asked anew for each line, because a Set on the array changes the level after the properties were
// built.
int ExchangeProperty::Level() const { return owner_.GetLevel(); }

bool ExchangeProperty::Get(SPropValue&) {
  Trace(Level(), "EP: Base Get!");
  return false;
}

void ExchangeProperty::Set(SPropValue&) { Trace(Level(), "EP: Base Set!"); }

// The typed Gets' shared ladder. Its failure line is "<code>: Get property failed %x gives
// tag %x" with the class's code: "ELP", "EBP", "ETP", "EEIP", "ESP".
template <typename Take, typename TakeDefault>
bool ExchangeProperty::GetTyped(SPropValue& value, ULONG type, const char* code, Take take,
                                TakeDefault takeDefault) {
  // The type in the returned tag decides, since GetProps reports a property it can't deliver by
  // changing that type to PT_ERROR: a request for 0x3001001E comes back as 0x3001000A. A value of
  // another type is treated the same way, so the union is never read as the wrong member. IsFound
  // is also true after a default was taken, so it does not prove that the object had the property.
  if (typeMatches(value, type)) {
    found_ = true;
    take();
    return true;
  }
  if (hasDefault_) {
    found_ = true;
    takeDefault();
    return true;
  }
  Trace(Level(), "%s: Get property failed %x gives tag %x", code, tag_, value.ulPropTag);
  return false;
}

// ================================================================================
// Typed properties

ExchangeLongProperty::ExchangeLongProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeLongProperty::ExchangeLongProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable,
                                           LONG defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeLongProperty::Get(SPropValue& value) {
  return GetTyped(
      value, PT_LONG, "ELP", [&] { variable_ = value.Value.l; }, [&] { variable_ = default_; });
}

void ExchangeLongProperty::Set(SPropValue& value) { value.Value.l = variable_; }

ExchangeBoolProperty::ExchangeBoolProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeBoolProperty::ExchangeBoolProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable,
                                           LONG defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeBoolProperty::Get(SPropValue& value) {
  return GetTyped(
      value, PT_BOOLEAN, "EBP", [&] { variable_ = value.Value.b; }, [&] { variable_ = default_; });
}

void ExchangeBoolProperty::Set(SPropValue& value) {
  // The record's boolean has 16 bits, so only the low half of the LONG is written: -1 becomes
  // 0xFFFF, 1 stays 1.
  value.Value.b = static_cast<unsigned short>(variable_ & 0xFFFF);
}

ExchangeTimeProperty::ExchangeTimeProperty(ExchangePropertyArray& owner, ULONG tag,
                                           FILETIME& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeTimeProperty::ExchangeTimeProperty(ExchangePropertyArray& owner, ULONG tag,
                                           FILETIME& variable, FILETIME defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeTimeProperty::Get(SPropValue& value) {
  auto take = [&] {
    ULONGLONG ticks = platform::fileTimeValue(value.Value.ft);
    // Both limits are themselves accepted. FILETIME counts 100-nanosecond steps from 1601, so an
    // unset time of 0 lies below the first limit and becomes 1970. The check covers only values
    // read from the object; a default is taken as given.
    if (ticks < kEpoch1970 || ticks > kEndOf3000) {
      Trace(1, "ExchangeTimeProperty::Get setting time date to 1970");
      value.Value.ft = platform::toFileTime(kEpoch1970);
    }
    variable_ = value.Value.ft;
  };
  return GetTyped(value, PT_SYSTIME, "ETP", take, [&] { variable_ = default_; });
}

void ExchangeTimeProperty::Set(SPropValue& value) { value.Value.ft = variable_; }

ExchangeEntryIdProperty::ExchangeEntryIdProperty(ExchangePropertyArray& owner, ULONG tag,
                                                 ExchangeEntryId& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeEntryIdProperty::ExchangeEntryIdProperty(ExchangePropertyArray& owner, ULONG tag,
                                                 ExchangeEntryId& variable,
                                                 const ExchangeEntryId& defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeEntryIdProperty::Get(SPropValue& value) {
  // Assign copies the bytes, which is needed because the array frees the record's memory after the
  // read. A binary value of size 0 empties the variable and still counts as found.
  return GetTyped(
      value, PT_BINARY, "EEIP", [&] { variable_.Assign(value.Value.bin.cb, value.Value.bin.lpb); },
      [&] { variable_.Assign(default_); });
}

void ExchangeEntryIdProperty::Set(SPropValue& value) {
  // The record borrows the variable's bytes without copying them, so the variable must not change
  // until SetProps has returned. An empty identifier gives size 0 and a null pointer.
  value.Value.bin.cb = variable_.GetSize();
  value.Value.bin.lpb = const_cast<LPBYTE>(variable_.GetBytes());
}

ExchangeStringProperty::ExchangeStringProperty(ExchangePropertyArray& owner, ULONG tag,
                                               SString& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeStringProperty::ExchangeStringProperty(ExchangePropertyArray& owner, ULONG tag,
                                               SString& variable, const char* defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeStringProperty::Get(SPropValue& value) {
  return GetTyped(
      value, PT_STRING8, "ESP", [&] { variable_ = value.Value.lpszA ? value.Value.lpszA : ""; },
      [&] { variable_ = default_; });
}

void ExchangeStringProperty::Set(SPropValue& value) {
  value.Value.lpszA = const_cast<LPSTR>(variable_.c_str());
}

ExchangeStringWProperty::ExchangeStringWProperty(ExchangePropertyArray& owner, ULONG tag,
                                                 std::u16string& variable)
    : ExchangeProperty(owner, tag, false), variable_(variable) {}

ExchangeStringWProperty::ExchangeStringWProperty(ExchangePropertyArray& owner, ULONG tag,
                                                 std::u16string& variable,
                                                 const std::u16string& defaultValue)
    : ExchangeProperty(owner, tag, true), variable_(variable), default_(defaultValue) {}

bool ExchangeStringWProperty::Get(SPropValue& value) {
  // Copies up to the terminating zero; a null pointer leaves the variable empty and still counts
  // as found.
  auto take = [&] {
    variable_.clear();
    if (const WCHAR* text = value.Value.lpszW)
      while (*text)
        variable_.push_back(*text++);
  };
  // The trace code is the same as for 8-bit strings; the type in the traced tag tells them apart,
  // 0x001F here against 0x001E there.
  return GetTyped(value, PT_UNICODE, "ESP", take, [&] { variable_ = default_; });
}

void ExchangeStringWProperty::Set(SPropValue& value) {
  value.Value.lpszW = const_cast<LPWSTR>(variable_.c_str());
}

// ================================================================================
// The array

ExchangePropertyArray::ExchangePropertyArray(bool diagnostic)
    : level_(diagnostic ? kDiagnosticLevel : kNormalLevel) {}

// Runs inside the property's base constructor, before the derived part exists, so it may only
// store the pointer and must not call the property. Entries are never taken out, so the array must
// not be read or written once one of its properties is gone.
void ExchangePropertyArray::Add(ExchangeProperty* property) { properties_.push_back(property); }

bool ExchangePropertyArray::Get(IMAPIProp* object) {
  if (properties_.empty()) {
    Trace(level_, "EPA: No properties to Get !");
    return false;
  }
  LPSPropTagArray tags = nullptr;
  // The size covers the count field and one ULONG per tag: three properties need 4 + 3 * 4 = 16
  // bytes.
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(properties_.size())),
                                reinterpret_cast<void**>(&tags)))) {
    Trace(level_, "EPA: unable to allocate prop tag array");
    return false;
  }
  tags->cValues = static_cast<ULONG>(properties_.size());
  for (size_t i = 0; i < properties_.size(); ++i)
    tags->aulPropTag[i] = properties_[i]->GetTag();
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // A null object becomes an ordinary failure and takes the same clean-up path. When some
  // properties are missing, GetProps answers with a warning, which counts as success here; the
  // missing ones are found one by one in the loop below.
  HRESULT hr = object ? object->GetProps(tags, 0, &count, &values) : MAPI_E_INVALID_PARAMETER;
  MAPIFreeBuffer(tags);
  if (FAILED(hr))
    Trace(level_, "EPA: Get failed %x", static_cast<unsigned>(hr));
  if (!values) {
    Trace(level_, "EPA: props=NULL");
    return SUCCEEDED(hr);
  }
  failures_ = 0;
  // Values come back in the order of the tags, so the index alone pairs them. A failed property
  // doesn't stop the loop: the later ones still get their values, and the count tells how many
  // failed.
  for (size_t j = 0; j < properties_.size() && j < count; ++j)
    if (!properties_[j]->Get(values[j]))
      ++failures_;
  // One call frees the whole result, including strings and binaries the records point to, so each
  // property must have copied its value by now.
  MAPIFreeBuffer(values);
  return failures_ == 0 && SUCCEEDED(hr);
}

bool ExchangePropertyArray::Set(IMAPIProp* object) {
  // The level stays changed after this call, so later reads through the same array are traced at
  // level 1 too.
  level_ = kDiagnosticLevel;
  if (properties_.empty()) {
    Trace(level_, "EPA: No properties to Set !");
    setResult_ = MAPI_E_INVALID_PARAMETER;
    return false;
  }
  LPSPropValue values = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(properties_.size() * sizeof(SPropValue)),
                                reinterpret_cast<void**>(&values)))) {
    Trace(level_, "EPA: unable to allocate prop tag array");
    setResult_ = MAPI_E_NOT_ENOUGH_MEMORY;
    return false;
  }
  // The record is cleared first because a property fills only its own union member. The tag comes
  // from the array, so the property's Set has just the value to supply.
  for (size_t i = 0; i < properties_.size(); ++i) {
    std::memset(&values[i], 0, sizeof(SPropValue));
    values[i].ulPropTag = properties_[i]->GetTag();
    properties_[i]->Set(values[i]);
  }
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = object ? object->SetProps(static_cast<ULONG>(properties_.size()), values, &problems)
                      : MAPI_E_INVALID_PARAMETER;
  // Frees the records only; the texts and bytes they point to belong to the callers' variables.
  MAPIFreeBuffer(values);
  setResult_ = hr;
  if (FAILED(hr))
    Trace(level_, "EPA: Set failed %x", static_cast<unsigned>(hr));
  // SetProps can succeed as a whole and still refuse single properties. Each refusal is traced
  // with its index, which is the property's place in declaration order, but the result stays true.
  if (problems) {
    for (ULONG i = 0; i < problems->cProblem; ++i)
      Trace(level_, "EPA: Set Problem %u 0x%x 0x%x", problems->aProblem[i].ulIndex,
            problems->aProblem[i].ulPropTag, static_cast<unsigned>(problems->aProblem[i].scode));
    MAPIFreeBuffer(problems);
  }
  return SUCCEEDED(hr);
}
