// common/ExchangeUserId.h - a mail user held as display name and entry identifier
//
// The base of the extended user records kept in settings lists; GetEntryId gives the
// member itself so callers may fill it.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/SString.h"

class ExchangeUserId {
public:
  ExchangeUserId() = default;
  ExchangeUserId(const ExchangeUserId& other) = default;
  explicit ExchangeUserId(const char* name) : name_(name) {}
  ExchangeUserId(const char* name, const ExchangeEntryId& entryId) : name_(name), entryId_(entryId) {}
  virtual ~ExchangeUserId() = default;
  ExchangeUserId& operator=(const ExchangeUserId& other) = default;

  void Assign(const ExchangeUserId& other) {
    name_ = other.name_;
    entryId_.Assign(other.entryId_);
  }
  const SString& GetName() const { return name_; }
  SString& GetName() { return name_; }
  ExchangeEntryId& GetEntryId() { return entryId_; }
  const ExchangeEntryId& GetEntryId() const { return entryId_; }

private:
  SString name_;
  ExchangeEntryId entryId_;
};
