// common/ExchangeProperty.h - typed MAPI properties read and written in one call
//
// Every read or write of MAPI properties goes through an ExchangePropertyArray: the
// caller declares the array, then typed property objects bound to its own variables
// (each appends itself to the array, so declaration order is tag order), and reads
// them all with one GetProps or writes them all with one SetProps on any IMAPIProp.
// A property missing from the object takes its default when it has one; otherwise the
// read counts as failed, the variable is left as it was, and a line is traced.
// The array does not own its properties; both are normally locals of one function,
// the array declared first.
// Failures: never thrown; the boolean results, the failure count and the trace lines
//   ("EPA: ...", "ELP: ...", "EBP: ...", "ETP: ...", "EEIP: ...", "ESP: ...") at the
//   array's level: 1 for a diagnostic array or after a Set, 4 otherwise.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/SString.h"
#include "platform/base/time.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>
#include <vector>

class ExchangePropertyArray;

class ExchangeProperty {
public:
  ExchangeProperty(ExchangePropertyArray& owner, ULONG tag, bool hasDefault);
  virtual ~ExchangeProperty() = default;
  ExchangeProperty(const ExchangeProperty&) = delete;
  ExchangeProperty& operator=(const ExchangeProperty&) = delete;

  // Takes the value from a value record; true when a value (read or default) was
  // delivered. The base writes "EP: Base Get!" and returns false.
  virtual bool Get(SPropValue& value);
  // Fills the value of a record whose tag the array has set. The base writes
  // "EP: Base Set!".
  virtual void Set(SPropValue& value);

  ULONG GetTag() const { return tag_; }
  bool IsFound() const { return found_; }
  bool HasDefault() const { return hasDefault_; }

protected:
  // The property's trace level: its array's.
  int Level() const;
  // What every typed Get does: `take` when the record's type is `type`, else
  // `takeDefault` when there is a default (both count as found), else the line
  // "<code>: Get property failed <tag> gives tag <record's tag>" and false.
  template <typename Take, typename TakeDefault>
  bool GetTyped(SPropValue& value, ULONG type, const char* code, Take take,
                TakeDefault takeDefault);

  bool found_ = false;
  bool hasDefault_;
  ULONG tag_;
  ExchangePropertyArray& owner_;
};

class ExchangeLongProperty : public ExchangeProperty {
public:
  ExchangeLongProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable);
  ExchangeLongProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable, LONG defaultValue);
  bool Get(SPropValue& value) override;
  void Set(SPropValue& value) override;

private:
  LONG& variable_;
  LONG default_ = 0;
};

class ExchangeBoolProperty : public ExchangeProperty {
public:
  ExchangeBoolProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable);
  ExchangeBoolProperty(ExchangePropertyArray& owner, ULONG tag, LONG& variable, LONG defaultValue);
  bool Get(SPropValue& value) override;
  void Set(SPropValue& value) override;

private:
  LONG& variable_;
  LONG default_ = 0;
};

class ExchangeTimeProperty : public ExchangeProperty {
public:
  ExchangeTimeProperty(ExchangePropertyArray& owner, ULONG tag, FILETIME& variable);
  ExchangeTimeProperty(ExchangePropertyArray& owner, ULONG tag, FILETIME& variable,
                       FILETIME defaultValue);
  // A time before 1 January 1970 (or past what the framework's time holds) reads as
  // 1 January 1970 00:00:00, in the variable and in the record, with the trace line
  // "ExchangeTimeProperty::Get setting time date to 1970".
  bool Get(SPropValue& value) override;
  void Set(SPropValue& value) override;

private:
  FILETIME& variable_;
  FILETIME default_{};
};

class ExchangeEntryIdProperty : public ExchangeProperty {
public:
  ExchangeEntryIdProperty(ExchangePropertyArray& owner, ULONG tag, ExchangeEntryId& variable);
  ExchangeEntryIdProperty(ExchangePropertyArray& owner, ULONG tag, ExchangeEntryId& variable,
                          const ExchangeEntryId& defaultValue);
  bool Get(SPropValue& value) override;
  void Set(SPropValue& value) override;

private:
  ExchangeEntryId& variable_;
  ExchangeEntryId default_;
};

class ExchangeStringProperty : public ExchangeProperty {
public:
  ExchangeStringProperty(ExchangePropertyArray& owner, ULONG tag, SString& variable);
  ExchangeStringProperty(ExchangePropertyArray& owner, ULONG tag, SString& variable,
                         const char* defaultValue);
  bool Get(SPropValue& value) override;
  // The record points at the variable's text, valid until the variable changes.
  void Set(SPropValue& value) override;

private:
  SString& variable_;
  SString default_;
};

class ExchangeStringWProperty : public ExchangeProperty {
public:
  ExchangeStringWProperty(ExchangePropertyArray& owner, ULONG tag, std::u16string& variable);
  ExchangeStringWProperty(ExchangePropertyArray& owner, ULONG tag, std::u16string& variable,
                          const std::u16string& defaultValue);
  bool Get(SPropValue& value) override;
  void Set(SPropValue& value) override;

private:
  std::u16string& variable_;
  std::u16string default_;
};

class ExchangePropertyArray {
public:
  // diagnostic: the array's lines go at level 1 (else 4).
  explicit ExchangePropertyArray(bool diagnostic = false);
  virtual ~ExchangePropertyArray() = default;
  ExchangePropertyArray(const ExchangePropertyArray&) = delete;
  ExchangePropertyArray& operator=(const ExchangePropertyArray&) = delete;

  void Add(ExchangeProperty* property);
  int GetLevel() const { return level_; }
  int GetFailureCount() const { return failures_; }
  // The HRESULT of the last Set's SetProps call (S_OK before any).
  HRESULT GetSetResult() const { return setResult_; }

  // One GetProps of every property's tag (flags 0); each property takes its value.
  // True when no property failed and the call succeeded (warnings count as success).
  bool Get(IMAPIProp* object);
  // One SetProps of every property; problems are traced. True when the call
  // succeeded, whatever its problem array holds. Does not save the object.
  bool Set(IMAPIProp* object);

protected:
  // The properties in tag order, for arrays that report on them.
  const std::vector<ExchangeProperty*>& Properties() const { return properties_; }

private:
  int failures_ = 0;
  HRESULT setResult_ = S_OK;
  std::vector<ExchangeProperty*> properties_; // not owned
  int level_;
};
