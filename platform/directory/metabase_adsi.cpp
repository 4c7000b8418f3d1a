// platform/directory/metabase_adsi.cpp - ADSI over the IIS metabase
//
// See metabase_adsi.h. A node object holds its machine, its path and a property cache;
// it reaches the store by path at each call, so an object outlives changes made by
// others and answers ERROR_PATH_NOT_FOUND once its node is gone. Stores are opened once
// per machine root and process; a thread inside a MetabaseTransaction uses that
// transaction's own connection for the machine instead, which, once the transaction has
// ended, is kept for the next one rather than closed (its reads follow the change count
// like any other connection's).

#include "platform/directory/metabase_adsi.h"

#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/directory/metabase_store_impl.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/system_info.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::directory {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::DispatchImpl;
using platform::com::Variant;

const HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
const HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr std::string_view kProvider = "IIS:";

// ---------------------------------------------------------------------------------
// Machines and their stores

struct Machine {
  std::string root; // the machine's root folder
  std::string name; // as the path names it
};

// An empty name, ".", "localhost" and the computer's own name all lead to the same root, so they
// share one store and count as one machine for transactions. An empty name is replaced by the
// computer's name; other spellings are kept and show up in ADsPath.
Result<Machine> machineNamed(std::string_view name) {
  std::string local = platform::win::computerName();
  if (name.empty() || name == "." || iequals(name, "localhost") || iequals(name, local))
    return Machine{platform::win::machineRoot(), name.empty() ? local : std::string(name)};
  auto root = platform::win::machineRootOf(name);
  if (!root)
    return fail(HRESULT_FROM_WIN32(ERROR_BAD_NETPATH), "metabase: unknown machine " +
                                                           std::string(name));
  return Machine{std::move(root).value(), std::string(name)};
}

// Connections a finished transaction gave back, kept at most per machine root.
constexpr size_t kMaxIdleTransactionStores = 4;

struct StoreCache {
  std::mutex mutex; // guards opener, stores and idle
  MetabaseStoreOpener opener = nullptr;
  std::map<std::string, std::shared_ptr<MetabaseStore>> stores; // by machine root
  // A transaction needs a connection of its own, so that other threads' writes stay out
  // of it; one that ended is kept for the next instead of opening the file again.
  std::map<std::string, std::vector<std::shared_ptr<MetabaseStore>>> idle; // by machine root
};

StoreCache& storeCache() {
  // Built on first use, which the language makes thread-safe, and shared by the whole process.
  static StoreCache cache;
  return cache;
}

// The calling thread's open transactions, by machine root.
std::vector<std::pair<std::string, std::shared_ptr<MetabaseStore>>>& threadTransactions() {
  // The list is per thread, so a transaction has to be committed or destroyed on the thread that
  // began it; elsewhere its entry would not be found and removed.
  thread_local std::vector<std::pair<std::string, std::shared_ptr<MetabaseStore>>> open;
  return open;
}

// A connection of its own for a transaction on `root`: one given back, else a new one;
// `*openedBy` receives the opener in force, which giving it back checks.
HRESULT transactionStoreOf(const std::string& root, std::shared_ptr<MetabaseStore>* out,
                           MetabaseStoreOpener* openedBy) {
  StoreCache& cache = storeCache();
  MetabaseStoreOpener opener = nullptr;
  {
    std::lock_guard lock(cache.mutex);
    *openedBy = cache.opener;
    auto found = cache.idle.find(root);
    if (found != cache.idle.end() && !found->second.empty()) {
      *out = std::move(found->second.back());
      // The connection leaves the pool while in use, so two transactions cannot be given the same
      // one.
      found->second.pop_back();
      return S_OK;
    }
    // A null opener stands for the SQLite one. *openedBy keeps the null itself, so the later
    // comparison still matches.
    opener = cache.opener ? cache.opener : openSqliteMetabaseStore;
  }
  return opener(root, out); // outside the lock: opening reads and may write the file
}

// Keeps a connection whose transaction ended cleanly for the next one. A connection
// opened before the opener was replaced is dropped with the stores of its time.
void giveBackTransactionStore(const std::string& root, std::shared_ptr<MetabaseStore> store,
                              MetabaseStoreOpener openedBy) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  if (openedBy != cache.opener)
    return;
  std::vector<std::shared_ptr<MetabaseStore>>& idle = cache.idle[root];
  // Beyond the limit the connection is not kept, and this reference to it goes with the parameter.
  if (idle.size() < kMaxIdleTransactionStores)
    idle.push_back(std::move(store));
}

Result<std::shared_ptr<MetabaseStore>> storeOf(const std::string& root) {
  // The thread's own transaction comes first. Taking the shared connection instead would leave the
  // caller's writes outside the transaction and hide its uncommitted changes from its own reads.
  for (const auto& [machine, store] : threadTransactions())
    if (machine == root)
      return store;
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.stores.find(root);
  if (found != cache.stores.end())
    return found->second;
  std::shared_ptr<MetabaseStore> store;
  // The lock stays held during this open, so two threads that need the same root for the first
  // time share one store. A failed open is not remembered, and the next call tries again.
  MetabaseStoreOpener opener = cache.opener ? cache.opener : openSqliteMetabaseStore;
  if (HRESULT hr = opener(root, &store); FAILED(hr))
    return fail(hr, "metabase: " + root + ": the store does not open");
  cache.stores.emplace(root, store);
  return store;
}

// ---------------------------------------------------------------------------------
// Paths

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A child name is one level of a path. With a separator inside, it would read as two levels once
// joined into an ADsPath.
bool isNodeName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos;
}

struct AdsPath {
  std::string machine;
  std::vector<std::string> names;
};

Result<AdsPath> parseAdsPath(std::string_view text) {
  if (text.size() < kProvider.size() || !iequals(text.substr(0, kProvider.size()), kProvider))
    return fail(E_ADS_BAD_PATHNAME, "metabase: not an IIS path: " + std::string(text));
  std::string_view rest = text.substr(kProvider.size());
  // Two separators and at least one more character are needed; either slash direction is accepted.
  if (rest.size() < 3 || !isSeparator(rest[0]) || !isSeparator(rest[1]))
    return fail(E_ADS_BAD_PATHNAME, "metabase: no machine in " + std::string(text));
  rest.remove_prefix(2);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !isSeparator(rest[i]))
      continue;
    parts.emplace_back(rest.substr(start, i - start));
    start = i + 1;
  }
  if (parts.size() > 1 && parts.back().empty())
    parts.pop_back(); // one trailing separator is allowed
  // After the one trailing part is gone, an empty part means a doubled separator or a missing
  // machine name.
  for (const std::string& part : parts)
    if (part.empty())
      return fail(E_ADS_BAD_PATHNAME, "metabase: empty name in " + std::string(text));
  AdsPath path;
  path.machine = parts.front();
  path.names.assign(parts.begin() + 1, parts.end());
  return path;
}

// ---------------------------------------------------------------------------------
// Property values

Result<MetabaseProperty> toStored(const std::string& name, const VARIANT& given) {
  // A caller may pass a reference to another VARIANT; one such level is followed.
  const VARIANT* value = given.vt == (VT_BYREF | VT_VARIANT) ? given.pvarVal : &given;
  if (!value)
    return fail(E_INVALIDARG, "metabase: no value");
  // Masking VT_BYREF lets values and references to them share the cases below.
  switch (value->vt & ~VT_BYREF) {
  case VT_BSTR: {
    Variant copy;
    if (HRESULT hr = VariantCopyInd(&copy, value); FAILED(hr))
      return fail(hr);
    return MetabaseProperty{name, VT_BSTR, platform::com::wideToUtf8(
                                               platform::com::bstrView(copy.bstrVal))};
  }
  case VT_BOOL: {
    VARIANT_BOOL flag = (value->vt & VT_BYREF) ? *value->pboolVal : value->boolVal;
    // Any nonzero flag is stored as "-1", the number of VARIANT_TRUE; fromStored treats everything
    // but "0" as true.
    return MetabaseProperty{name, VT_BOOL, flag ? "-1" : "0"};
  }
  case VT_I1:
  case VT_I2:
  case VT_I4:
  case VT_INT:
  case VT_UI1:
  case VT_UI2:
  case VT_UI4:
  case VT_UINT: {
    Variant number;
    // All integer widths are kept as one signed 32-bit decimal. An unsigned 3000000000 does not
    // fit and is refused.
    if (FAILED(VariantChangeType(&number, value, 0, VT_I4)))
      return fail(E_ADS_CANT_CONVERT_DATATYPE, "metabase: number out of range");
    return MetabaseProperty{name, VT_I4, std::to_string(number.lVal)};
  }
  default:
    return fail(E_ADS_CANT_CONVERT_DATATYPE, "metabase: a value of type " +
                                                 std::to_string(value->vt) + " is not kept");
  }
}

// The reverse of toStored: numbers come back as VT_I4 whatever integer type was put, and a type
// other than the two named here is given as text.
Variant fromStored(const MetabaseProperty& stored) {
  switch (stored.type) {
  case VT_I4: return Variant(static_cast<LONG>(std::strtol(stored.data.c_str(), nullptr, 10)));
  case VT_BOOL: return Variant(stored.data != "0");
  default: return Variant::fromUtf8(stored.data);
  }
}

HRESULT putText(std::string_view utf8, BSTR* out) {
  if (!out)
    return E_POINTER;
  // detach passes ownership of the string to the caller, who has to free it.
  Bstr text = Bstr::fromUtf8(utf8);
  *out = text.detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::string utf8Of(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }

// ---------------------------------------------------------------------------------
// Enumerator

class ChildEnumerator final : public ComObject<ChildEnumerator, IEnumVARIANT> {
public:
  ChildEnumerator(std::vector<ComPtr<IDispatch>> items, size_t next)
      : items_(std::move(items)), next_(next) {}

  // Hands out up to count items and answers S_FALSE when it ran short: with 5 items, position 3
  // and a count of 4, it gives 2 and S_FALSE.
  STDMETHODIMP Next(ULONG count, VARIANT* items, ULONG* fetched) override {
    if (!items && count > 0)
      return E_POINTER;
    std::lock_guard lock(mutex_);
    ULONG done = 0;
    for (; done < count && next_ < items_.size(); ++done, ++next_) {
      // The caller's array may be uninitialised, so each slot is initialised, not cleared.
      VariantInit(&items[done]);
      items[done].vt = VT_DISPATCH;
      items[done].pdispVal = items_[next_].get();
      // Each VARIANT handed out owns a reference of its own, which the caller's VariantClear
      // releases.
      items[done].pdispVal->AddRef();
    }
    if (fetched)
      *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    std::lock_guard lock(mutex_);
    // Moving by the smaller of the two numbers keeps next_ from passing the end, so the
    // subtraction cannot wrap.
    size_t left = items_.size() - next_;
    next_ += std::min<size_t>(left, count);
    return left >= count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard lock(mutex_);
    next_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumVARIANT** copy) override {
    if (!copy)
      return E_POINTER;
    std::lock_guard lock(mutex_);
    // The copy starts at the current position and then moves independently of this one.
    ComPtr<IEnumVARIANT> made =
        platform::com::makeObject<ChildEnumerator, IEnumVARIANT>(items_, next_);
    if (!made)
      return E_OUTOFMEMORY;
    *copy = made.detach();
    return S_OK;
  }

private:
  std::mutex mutex_; // guards next_
  // Fixed when the enumerator is made, so nodes created or deleted later do not change a running
  // enumeration.
  const std::vector<ComPtr<IDispatch>> items_;
  size_t next_;
};

// ---------------------------------------------------------------------------------
// Node

using AdsDispatch = platform::com::Dispatch<IADs>;
// Late-bound callers reach members by these names and dispatch numbers, so a method missing from
// the table is not available to them through IDispatch.
constexpr AdsDispatch::Member kAdsMembers[] = {
    AdsDispatch::get<&IADs::get_Name>("Name", 2),
    AdsDispatch::get<&IADs::get_Class>("Class", 3),
    AdsDispatch::get<&IADs::get_ADsPath>("ADsPath", 5),
    AdsDispatch::get<&IADs::get_Parent>("Parent", 6),
    AdsDispatch::method<&IADs::GetInfo>("GetInfo", 8),
    AdsDispatch::method<&IADs::SetInfo>("SetInfo", 9),
    AdsDispatch::methodRetval<&IADs::Get>("Get", 10),
    AdsDispatch::method<&IADs::Put>("Put", 11),
};

using ContainerDispatch = platform::com::Dispatch<IADsContainer>;
// DISPID_NEWENUM is the number that a script's For Each loop asks for.
constexpr ContainerDispatch::Member kContainerMembers[] = {
    ContainerDispatch::get<&IADsContainer::get_Count>("Count", 2),
    ContainerDispatch::get<&IADsContainer::get__NewEnum>("_NewEnum", DISPID_NEWENUM),
    ContainerDispatch::methodRetval<&IADsContainer::GetObject>("GetObject", 5),
    ContainerDispatch::methodRetval<&IADsContainer::Create>("Create", 6),
    ContainerDispatch::method<&IADsContainer::Delete>("Delete", 7),
};

// A node's IDispatch is the one of its IADs.
ComPtr<IDispatch> dispatchOf(const ComPtr<IADs>& node) {
  // Both interfaces of a node derive from IDispatch; going through IADs picks one without
  // ambiguity. A null node stays null, which callers test as out of memory.
  return ComPtr<IDispatch>(static_cast<IDispatch*>(node.get()));
}

class MetabaseNode final
    : public ComObject<MetabaseNode, DispatchImpl<IADs, kAdsMembers>,
                       DispatchImpl<IADsContainer, kContainerMembers>> {
public:
  MetabaseNode(Machine machine, std::vector<std::string> names, std::string className,
               bool isNew)
      : machine_(std::move(machine)), names_(std::move(names)), className_(std::move(className)),
        isNew_(isNew) {}

  // IADs
  STDMETHODIMP get_Name(BSTR* name) override {
    // The machine node has no names below the machine, so it answers with the machine's name.
    return putText(names_.empty() ? machine_.name : names_.back(), name);
  }
  STDMETHODIMP get_Class(BSTR* className) override { return putText(className_, className); }
  STDMETHODIMP get_ADsPath(BSTR* path) override { return putText(pathText(names_.size()), path); }
  STDMETHODIMP get_Parent(BSTR* parentPath) override {
    return putText(pathText(names_.empty() ? 0 : names_.size() - 1), parentPath);
  }
  // Reads the properties afresh and drops any Put that SetInfo has not saved.
  STDMETHODIMP GetInfo() override {
    std::lock_guard lock(mutex_);
    if (isNew_)
      return E_ADS_OBJECT_UNBOUND;
    return load(false);
  }
  // Creates the node if it came from Create, else writes the changed properties. The flags are
  // updated only after the store has succeeded, so a failed call keeps the pending changes and can
  // be repeated.
  STDMETHODIMP SetInfo() override {
    std::lock_guard lock(mutex_);
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    std::vector<MetabaseProperty> changed;
    for (const Cached& c : cache_)
      if (c.changed)
        changed.push_back(c.stored);
    if (isNew_) {
      // end() - 1 is valid because Create adds a name to the path of each new node.
      std::vector<std::string> parentNames(names_.begin(), names_.end() - 1);
      MetabaseNodeInfo parent;
      // The parent is looked up at this point, so one deleted since Create is noticed here.
      if (HRESULT hr = (*store)->findNode(parentNames, &parent); FAILED(hr))
        return hr;
      MetabaseNodeId id = 0;
      if (HRESULT hr = (*store)->createNode(parent.id, names_.back(), className_, changed, &id);
          FAILED(hr))
        return hr;
      isNew_ = false;
      // The cache already holds everything a node just created has, so the next Get need not read
      // the store.
      loaded_ = true;
    } else {
      MetabaseNodeInfo node;
      // Done even when nothing changed, so that SetInfo on a deleted node reports it.
      if (HRESULT hr = (*store)->findNode(names_, &node); FAILED(hr))
        return hr;
      if (!changed.empty())
        if (HRESULT hr = (*store)->writeProperties(node.id, changed); FAILED(hr))
          return hr;
    }
    for (Cached& c : cache_)
      c.changed = false;
    return S_OK;
  }
  STDMETHODIMP Get(BSTR name, VARIANT* value) override {
    if (!value)
      return E_POINTER;
    // The result is an empty VARIANT on every failure below.
    VariantInit(value);
    std::string key = utf8Of(name);
    std::lock_guard lock(mutex_);
    // The first Get reads all properties at once, keeping values Put before it. Later ones answer
    // from the cache, so changes made through other objects appear only after GetInfo.
    if (!loaded_ && !isNew_)
      if (HRESULT hr = load(true); FAILED(hr))
        return hr;
    for (const Cached& c : cache_)
      if (iequals(c.stored.name, key)) {
        Variant out = fromStored(c.stored);
        return out.detach(value);
      }
    return E_ADS_PROPERTY_NOT_FOUND;
  }
  STDMETHODIMP Put(BSTR name, VARIANT value) override {
    std::string key = utf8Of(name);
    if (key.empty())
      return E_ADS_BAD_PARAMETER;
    // The value is converted before anything is stored, so a refused type leaves the cache as it
    // was.
    auto stored = toStored(key, value);
    if (!stored)
      return stored.code();
    std::lock_guard lock(mutex_);
    // Names match without regard to case, and the spelling already in the cache is kept: putting
    // "serverstate" over "ServerState" changes only the value.
    for (Cached& c : cache_)
      if (iequals(c.stored.name, key)) {
        c.stored.type = stored->type;
        c.stored.data = std::move(stored->data);
        c.changed = true;
        return S_OK;
      }
    cache_.push_back(Cached{std::move(stored).value(), true});
    return S_OK;
  }

  // IADsContainer
  STDMETHODIMP get_Count(LONG* count) override {
    if (!count)
      return E_POINTER;
    std::vector<MetabaseNodeInfo> list;
    if (HRESULT hr = childList(&list); FAILED(hr))
      return hr;
    *count = static_cast<LONG>(list.size());
    return S_OK;
  }
  STDMETHODIMP get__NewEnum(IUnknown** enumerator) override {
    if (!enumerator)
      return E_POINTER;
    *enumerator = nullptr;
    // The whole list of children is taken now, and the enumerator then works without the store.
    std::vector<MetabaseNodeInfo> list;
    if (HRESULT hr = childList(&list); FAILED(hr))
      return hr;
    std::vector<ComPtr<IDispatch>> items;
    for (MetabaseNodeInfo& child : list) {
      ComPtr<IDispatch> item = childObject(std::move(child.name), std::move(child.className));
      if (!item)
        return E_OUTOFMEMORY;
      items.push_back(std::move(item));
    }
    ComPtr<IEnumVARIANT> made =
        platform::com::makeObject<ChildEnumerator, IEnumVARIANT>(std::move(items), size_t{0});
    if (!made)
      return E_OUTOFMEMORY;
    *enumerator = made.detach();
    return S_OK;
  }
  STDMETHODIMP GetObject(BSTR className, BSTR relativeName, IDispatch** object) override {
    if (!object)
      return E_POINTER;
    *object = nullptr;
    MetabaseNodeInfo child;
    if (HRESULT hr = findChild(className, relativeName, &child); FAILED(hr))
      return hr;
    // The object is built from the name and class as the store holds them, not from the caller's
    // spelling.
    ComPtr<IDispatch> made = childObject(std::move(child.name), std::move(child.className));
    if (!made)
      return E_OUTOFMEMORY;
    *object = made.detach();
    return S_OK;
  }
  // Writes nothing: it returns an object marked as new, whose SetInfo creates the node. Dropping
  // that object without SetInfo leaves the store unchanged.
  STDMETHODIMP Create(BSTR className, BSTR relativeName, IDispatch** object) override {
    if (!object)
      return E_POINTER;
    *object = nullptr;
    std::string name = utf8Of(relativeName);
    std::string cls = utf8Of(className);
    if (!isNodeName(name))
      return E_ADS_BAD_PATHNAME;
    if (cls.empty())
      return E_ADS_BAD_PARAMETER;
    {
      // The lock covers only the look at isNew_ and is released before the store is used.
      std::lock_guard lock(mutex_);
      // A node that is not saved yet cannot have children.
      if (isNew_)
        return E_ADS_OBJECT_UNBOUND;
    }
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    std::vector<std::string> path = names_;
    path.push_back(name);
    MetabaseNodeInfo existing;
    HRESULT found = (*store)->findNode(path, &existing);
    if (SUCCEEDED(found))
      return kAlreadyExists;
    // Only "not found" means that the name is free; any other failure is passed on, not taken for
    // a missing node.
    if (found != kPathNotFound)
      return found;
    ComPtr<IDispatch> made = dispatchOf(platform::com::makeObject<MetabaseNode, IADs>(
        machine_, std::move(path), std::move(cls), true));
    if (!made)
      return E_OUTOFMEMORY;
    *object = made.detach();
    return S_OK;
  }
  STDMETHODIMP Delete(BSTR className, BSTR relativeName) override {
    MetabaseNodeInfo child;
    // The class is checked as well as the name, so a node of another class is not deleted by
    // mistake.
    if (HRESULT hr = findChild(className, relativeName, &child); FAILED(hr))
      return hr;
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    return (*store)->deleteNode(child.id);
  }

private:
  struct Cached {
    MetabaseProperty stored;
    bool changed = false;
  };

  std::string pathText(size_t depth) const {
    std::string text = "IIS://" + machine_.name;
    for (size_t i = 0; i < depth; ++i)
      text += "/" + names_[i];
    return text;
  }

  // Fills the cache from the store (keeping changed entries when asked). mutex_ held.
  HRESULT load(bool keepChanged) {
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    MetabaseNodeInfo node;
    std::vector<MetabaseProperty> stored;
    if (HRESULT hr = (*store)->readNode(names_, &node, &stored); FAILED(hr))
      return hr;
    // The new cache is built aside after the read has succeeded, so a failed read leaves the old
    // one in place.
    std::vector<Cached> fresh;
    if (keepChanged)
      for (Cached& c : cache_)
        if (c.changed)
          fresh.push_back(std::move(c));
    for (MetabaseProperty& p : stored) {
      // An unsaved Put hides the stored value of the same name, so the cache holds each such name
      // once and SetInfo still finds the change.
      bool shadowed = false;
      for (const Cached& c : fresh)
        shadowed = shadowed || iequals(c.stored.name, p.name);
      if (!shadowed)
        fresh.push_back(Cached{std::move(p), false});
    }
    cache_ = std::move(fresh);
    loaded_ = true;
    return S_OK;
  }

  HRESULT childList(std::vector<MetabaseNodeInfo>* out) {
    {
      std::lock_guard lock(mutex_);
      if (isNew_)
        return E_ADS_OBJECT_UNBOUND;
    }
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    MetabaseNodeInfo node;
    if (HRESULT hr = (*store)->findNode(names_, &node); FAILED(hr))
      return hr;
    return (*store)->children(node.id, out);
  }

  // Finds a direct child by name and, if a class is given, by class too. An empty class accepts
  // any.
  HRESULT findChild(BSTR className, BSTR relativeName, MetabaseNodeInfo* out) {
    std::string name = utf8Of(relativeName);
    if (!isNodeName(name))
      return E_ADS_BAD_PATHNAME;
    auto store = storeOf(machine_.root);
    if (!store)
      return store.code();
    std::vector<std::string> path = names_;
    path.push_back(name);
    if (HRESULT hr = (*store)->findNode(path, out); FAILED(hr))
      return hr;
    std::string cls = utf8Of(className);
    if (!cls.empty() && !iequals(cls, out->className))
      return kPathNotFound; // no node of that class by that name
    return S_OK;
  }

  // The child is marked as existing, and its properties are read at its first Get. Only constant
  // fields are used, so no lock is needed.
  ComPtr<IDispatch> childObject(std::string name, std::string className) const {
    std::vector<std::string> path = names_;
    path.push_back(std::move(name));
    return dispatchOf(platform::com::makeObject<MetabaseNode, IADs>(
        machine_, std::move(path), std::move(className), false));
  }

  // The machine, names and class do not change after construction, which is why methods read them
  // without the mutex.
  const Machine machine_;
  const std::vector<std::string> names_; // below the machine node
  const std::string className_;
  std::mutex mutex_; // guards isNew_, loaded_ and cache_
  bool isNew_;
  bool loaded_ = false;
  std::vector<Cached> cache_;
};

} // namespace

// ---------------------------------------------------------------------------------
// Transactions

struct MetabaseTransaction::State {
  std::string root;
  std::shared_ptr<MetabaseStore> store;
  // Set by a successful commit; it tells the destructor that there is nothing to roll back and
  // that store has been moved away.
  bool done = false;
  MetabaseStoreOpener openedBy = nullptr; // the opener in force at begin
};

namespace {

// begin allows one transaction per root on a thread, so the search can stop at the first match.
void forgetTransaction(const std::string& root) {
  auto& open = threadTransactions();
  for (auto it = open.begin(); it != open.end(); ++it)
    if (it->first == root) {
      open.erase(it);
      return;
    }
}

} // namespace

// A moved-from transaction has no state and its destructor does nothing, so only the new holder
// ends the transaction.
MetabaseTransaction::MetabaseTransaction(MetabaseTransaction&& other) noexcept = default;
MetabaseTransaction& MetabaseTransaction::operator=(MetabaseTransaction&& other) noexcept = default;

MetabaseTransaction::~MetabaseTransaction() {
  if (!state_ || state_->done)
    return;
  // Removed from the list before the rollback, so that even if it fails, later calls on this
  // thread go to the shared store again.
  forgetTransaction(state_->root);
  if (FAILED(state_->store->rollback())) {
    diagnostic("metabase: " + state_->root + ": rollback failed");
    return; // the connection may still hold the transaction: not used again
  }
  giveBackTransactionStore(state_->root, std::move(state_->store), state_->openedBy);
}

Result<MetabaseTransaction> MetabaseTransaction::begin(std::string_view machineName) {
  auto machine = machineNamed(machineName);
  if (!machine)
    return machine.failure();
  // Roots are compared, not names, so "." and "localhost" count as the same machine. Transactions
  // on different machines may be open together.
  for (const auto& [root, store] : threadTransactions())
    if (root == machine->root)
      return fail(E_UNEXPECTED, "metabase: this thread has a transaction on " + root);
  MetabaseStoreOpener openedBy = nullptr;
  std::shared_ptr<MetabaseStore> store;
  if (HRESULT hr = transactionStoreOf(machine->root, &store, &openedBy); FAILED(hr))
    return fail(hr, "metabase: " + machine->root + ": the store does not open");
  if (HRESULT hr = store->begin(); FAILED(hr)) {
    // Nothing began: the connection serves the next transaction.
    giveBackTransactionStore(machine->root, std::move(store), openedBy);
    return fail(hr, "metabase: " + machine->root + ": the transaction does not begin");
  }
  MetabaseTransaction transaction;
  // The state and the thread's list share ownership of the connection: one to end the transaction,
  // the other to let storeOf find it.
  transaction.state_ = std::make_unique<State>(State{machine->root, store, false, openedBy});
  // Comes last: the earlier failures return with the thread's list untouched. From here on, node
  // calls on this thread for this machine run inside the transaction.
  threadTransactions().emplace_back(machine->root, std::move(store));
  return transaction;
}

Result<void> MetabaseTransaction::commit() {
  if (!state_ || state_->done)
    return fail(E_UNEXPECTED, "metabase: no transaction to commit");
  // After a failed commit the transaction stays open: done is still false, so commit may be tried
  // again, and otherwise the destructor rolls back.
  if (HRESULT hr = state_->store->commit(); FAILED(hr))
    return fail(hr, "metabase: " + state_->root + ": commit failed");
  state_->done = true;
  forgetTransaction(state_->root);
  giveBackTransactionStore(state_->root, std::move(state_->store), state_->openedBy);
  return {};
}

HRESULT metabaseChangeCount(std::string_view machineName, ULONGLONG* count) {
  if (!count)
    return E_POINTER;
  auto machine = machineNamed(machineName);
  if (!machine)
    return machine.code();
  // Inside a transaction on this machine, the count is asked of the transaction's own connection.
  auto store = storeOf(machine->root);
  if (!store)
    return store.code();
  return (*store)->changeCount(count);
}

// Replaces how stores are opened; null brings back the SQLite opener. Nodes hold no store, so
// those already handed out use the new opener at their next call. A transaction in progress keeps
// its connection, which is dropped when given back because its opener no longer matches.
void setMetabaseStoreOpener(MetabaseStoreOpener opener) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  cache.opener = opener;
  cache.stores.clear();
  cache.idle.clear();
}

} // namespace platform::directory

// ---------------------------------------------------------------------------------
// ADSI entry points

HRESULT ADsGetObject(LPCWSTR path, REFIID riid, void** object) {
  return platform::guardEntry("ADsGetObject", [&]() -> HRESULT {
    using namespace platform::directory;
    if (!object)
      return E_POINTER;
    *object = nullptr;
    if (!path)
      return E_ADS_BAD_PATHNAME;
    auto parsed = parseAdsPath(platform::com::wideToUtf8(std::u16string_view(path)));
    if (!parsed)
      return parsed.code();
    auto machine = machineNamed(parsed->machine);
    if (!machine)
      return machine.code();
    auto store = storeOf(machine->root);
    if (!store)
      return store.code();
    // The properties come along in the same read: most callers Get one next, which then
    // finds them kept instead of reading again.
    MetabaseNodeInfo node;
    std::vector<MetabaseProperty> properties;
    // The machine node is only looked up; for nodes below it the properties are read too.
    HRESULT hr = parsed->names.empty() ? (*store)->findNode(parsed->names, &node)
                                       : (*store)->readNode(parsed->names, &node, &properties);
    if (FAILED(hr))
      return hr;
    // The machine node reports a fixed class, not the one found in the store.
    std::string className = parsed->names.empty() ? kMachineNodeClass : node.className;
    // Only the last name takes the stored spelling; the names above it stay as the caller wrote
    // them and show so in ADsPath.
    if (!parsed->names.empty())
      parsed->names.back() = node.name; // the name as created
    ComPtr<IADs> made = platform::com::makeObject<MetabaseNode, IADs>(
        std::move(machine).value(), std::move(parsed->names), std::move(className), false);
    if (!made)
      return E_OUTOFMEMORY;
    // A successful query gives the caller a reference of its own. If the interface is not
    // supported, the node goes away with made and the error is returned.
    return made->QueryInterface(riid, object);
  });
}

HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** enumerator) {
  if (!container || !enumerator)
    return E_POINTER;
  *enumerator = nullptr;
  platform::com::ComPtr<IUnknown> unknown;
  if (HRESULT hr = container->get__NewEnum(unknown.put()); FAILED(hr))
    return hr;
  // The enumerator takes its own reference, and the one held in unknown is released on return.
  return unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(enumerator));
}

HRESULT ADsEnumerateNext(IEnumVARIANT* enumerator, ULONG count, VARIANT* items, ULONG* fetched) {
  if (!enumerator)
    return E_POINTER;
  // S_FALSE is passed through: it marks the last, partly filled batch, so the caller has to look
  // at *fetched before it stops.
  return enumerator->Next(count, items, fetched);
}

HRESULT ADsFreeEnumerator(IEnumVARIANT* enumerator) {
  if (!enumerator)
    return E_POINTER;
  // Gives up the caller's reference, so the pointer must not be used afterwards.
  enumerator->Release();
  return S_OK;
}
