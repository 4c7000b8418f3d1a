// clientext/ExchangePropertyArrayDiag.cpp - the tracing property batch and its free functions

#include "clientext/ExchangePropertyArrayDiag.h"

#include "clientext/PropertyNames.h"

#include "common/ExchangeEntryId.h"
#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_tags.h"

#include <cinttypes>
#include <cstdint>

namespace {

// Wraps MAPI property calls in trace lines and passes on the wrapped call's own result. Get and
// Set of the batch run the base class's work and use Dump to print the values held by the batch's
// properties, before or after the call as the case needs. The free functions do the same for
// deleting properties and saving changes, and TraceMessageDetails reads a message's identity
// through a plain batch, so that read is not traced property by property.
constexpr int kDiagLevel = 4;

// The object's address in full: a 64-bit pointer does not fit the 32-bit field the
// line was written for.
std::uintptr_t address(const void *object) { return reinterpret_cast<std::uintptr_t>(object); }

const char *outcome(bool succeeded) { return succeeded ? "was successful" : "FAILED"; }

std::string hexOf(const SBinary &bin) { return ExchangeEntryId(bin.cb, bin.lpb).ToHexString(); }

} // namespace

void ExchangePropertyArrayDiag::Dump() const {
  int i = 0;
  for (ExchangeProperty *property : Properties()) {
    // Starts zeroed for each property, so nothing carries over from the one before.
    SPropValue value{};
    value.ulPropTag = property->GetTag();
    std::string name = PropertyTagName(value.ulPropTag);
    switch (PROP_TYPE(value.ulPropTag)) {
    case PT_LONG:
      // Despite its name, Set on a property here fills value from the variable the property is
      // tied to; nothing is sent to a MAPI object.
      property->Set(value);
      Trace(kDiagLevel, "MAPI:Prop %d tag '%s' type LONG value %d", i, name.c_str(),
            static_cast<int>(value.Value.l));
      break;
    case PT_STRING8:
      // The string may come back null, and a null pointer must not reach "%s", so an empty text is
      // printed instead.
      property->Set(value);
      Trace(kDiagLevel, "MAPI:Prop %d tag '%s' type STRING value '%s'", i, name.c_str(),
            value.Value.lpszA ? value.Value.lpszA : "");
      break;
    case PT_BINARY:
      property->Set(value);
      // The temporary string made by hexOf lives until the end of the whole call, so its c_str()
      // stays valid while Trace runs.
      Trace(kDiagLevel, "MAPI:Prop %d tag '%s' type BIN value '%s'", i, name.c_str(),
            hexOf(value.Value.bin).c_str());
      break;
    // Other types, PT_BOOLEAN for example, are listed by name only and their value is not fetched.
    default: Trace(kDiagLevel, "MAPI:Prop %d tag '%s' Value Unknown", i, name.c_str()); break;
    }
    ++i;
  }
}

bool ExchangePropertyArrayDiag::Get(IMAPIProp *object) {
  Trace(kDiagLevel, "MAPI:Object 0x%08" PRIxPTR ", GETTING %d properties", address(object),
        static_cast<int>(Properties().size()));
  // The qualified name is needed: a plain Get would call this method again without end.
  bool got = ExchangePropertyArray::Get(object);
  Trace(kDiagLevel, "MAPI:Get %s", outcome(got));
  Trace(kDiagLevel, "MAPI:Properties that have been got:");
  // Runs after a failed Get too, so the values shown may then be what the variables held
  // beforehand.
  Dump();
  return got;
}

bool ExchangePropertyArrayDiag::Set(IMAPIProp *object) {
  Trace(kDiagLevel, "MAPI:Object 0x%08" PRIxPTR ", SETTING %d properties", address(object),
        static_cast<int>(Properties().size()));
  Trace(kDiagLevel, "MAPI:Properties that are being set:");
  // Has to come before the write and the re-read, because the re-read below can replace these
  // values.
  Dump();
  bool set = ExchangePropertyArray::Set(object);
  Trace(kDiagLevel, "MAPI:Set %s", outcome(set));
  // Reads into the same variables the batch was set from, so afterwards the caller's variables
  // hold what the object returned, which can differ from what was written. The outcome is only
  // traced.
  bool reread = ExchangePropertyArray::Get(object);
  Trace(kDiagLevel, "MAPI:Get to retrieve values just set %s", outcome(reread));
  Trace(kDiagLevel, "MAPI:Properties that have been set:");
  Dump();
  return set;
}

HRESULT TraceDeleteProps(IMAPIProp *object, LPSPropTagArray tags, LPSPropProblemArray *problems) {
  // A null tag array counts as 0 properties, which also keeps the loop below from touching it.
  int count = tags ? static_cast<int>(tags->cValues) : 0;
  Trace(kDiagLevel, "MAPI:Object 0x%08" PRIxPTR ", DELETING %d properties", address(object), count);
  for (int i = 0; i < count; ++i)
    Trace(kDiagLevel, "MAPI:Deleting property '%s'", PropertyTagName(tags->aulPropTag[i]).c_str());
  // A null object gives E_INVALIDARG without a call, and that result is traced like any other.
  HRESULT hr = object ? object->DeleteProps(tags, problems) : E_INVALIDARG;
  Trace(kDiagLevel, "MAPI:DeleteProps returned 0x%08x", static_cast<unsigned>(hr));
  return hr;
}

HRESULT TraceSaveChanges(IMAPIProp *object, ULONG flags) {
  Trace(kDiagLevel, "MAPI:Object 0x%08" PRIxPTR ", SAVECHANGES flags 0x%x", address(object),
        static_cast<unsigned>(flags));
  HRESULT hr = object ? object->SaveChanges(flags) : E_INVALIDARG;
  Trace(kDiagLevel, "MAPI:SaveChanges returned 0x%08x", static_cast<unsigned>(hr));
  return hr;
}

void TraceMessageDetails(IMAPIProp *object) {
  Trace(kDiagLevel, "MAPI:Object 0x%08" PRIxPTR " is message with details:", address(object));
  SString subject;
  ExchangeEntryId entryId;
  ExchangeEntryId recordKey;
  // The three properties join this batch and fill the locals above, so one Get fetches all of
  // them.
  ExchangePropertyArray props;
  ExchangeStringProperty subjectProp(props, PR_SUBJECT, subject);
  ExchangeEntryIdProperty entryIdProp(props, PR_ENTRYID, entryId);
  ExchangeEntryIdProperty recordKeyProp(props, PR_RECORD_KEY, recordKey);
  if (!object || !props.Get(object)) {
    Trace(kDiagLevel, "MAPI:Get for msg props FAILED");
    return;
  }
  Trace(kDiagLevel, "MAPI:EntryID    '%s'", entryId.ToHexString().c_str());
  Trace(kDiagLevel, "MAPI:Record key '%s'", recordKey.ToHexString().c_str());
  Trace(kDiagLevel, "MAPI:Subject    '%s'", subject.c_str());
}
