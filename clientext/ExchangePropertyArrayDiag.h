// clientext/ExchangePropertyArrayDiag.h - MAPI property reads and writes written into the trace log
//
// For support cases: ExchangePropertyArrayDiag is a property batch whose Get and Set
// trace the object, the outcome and every property of the batch with its readable name
// (level 4); the free functions trace DeleteProps, SaveChanges and a message's identity.
// Results are those of the calls they wrap; the traces change nothing.
// Failures: as ExchangePropertyArray; the wrapped calls' HRESULTs are returned as they come.
#pragma once

#include "common/ExchangeProperty.h"

#include "platform/mapi/mapi_interfaces.h"

class ExchangePropertyArrayDiag : public ExchangePropertyArray {
public:
  ExchangePropertyArrayDiag() = default;

  // The base's Get, between "MAPI:Object 0x..., GETTING %d properties" and a dump of
  // the values got.
  bool Get(IMAPIProp *object);
  // Dumps what is set, the base's Set, then re-reads the same properties and dumps them;
  // the result is the Set's even when the re-read fails (whose line then says FAILED).
  bool Set(IMAPIProp *object);

private:
  void Dump() const;
};

// DeleteProps with its tags traced by name; its result.
HRESULT TraceDeleteProps(IMAPIProp *object, LPSPropTagArray tags, LPSPropProblemArray *problems);
// SaveChanges with its flags and result traced; its result.
HRESULT TraceSaveChanges(IMAPIProp *object, ULONG flags);
// Traces the message's entry identifier, record key (hexadecimal text) and subject,
// read in one call, or "MAPI:Get for msg props FAILED".
void TraceMessageDetails(IMAPIProp *object);
