// platform/smtp/event_binding_seo.cpp - the event system's objects over the binding store
//
// See event_binding_seo.h. Every object carries the machine root it was made on and the
// identifiers of the road that led to it; a binding object keeps its data in memory
// until Save, and its two property bags share that data.

#include "platform/smtp/event_binding_seo.h"

#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/win/machine_root.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::smtp {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Dispatch;
using platform::com::DispatchImpl;
using platform::com::Variant;

// Hands the caller a new BSTR that the caller must free. A null result from the conversion is
// reported as E_OUTOFMEMORY, and `*out` is then null rather than left unset.
HRESULT putText(std::string_view utf8, BSTR* out) {
  if (!out)
    return E_POINTER;
  *out = Bstr::fromUtf8(utf8).detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::string utf8Of(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }

// A GUID text in the store's form, or a failure for anything else.
Result<std::string> guidTextOf(std::string_view text) {
  auto guid = platform::com::parseGuid(text);
  // The emptiness test has to come before `front()`, which is undefined on an empty view. The
  // brace test narrows what parseGuid alone would let through.
  if (!guid || text.empty() || text.front() != '{')
    return fail(E_INVALIDARG, "event bindings: '" + std::string(text) + "' is no GUID text");
  // The text is rebuilt from the parsed GUID instead of being passed on as given, so the store is
  // asked with bindingGuidText's spelling however the caller wrote it.
  return bindingGuidText(*guid);
}

// Takes the identifier from an automation argument. A null `index` gives E_POINTER, while a null
// inner variant or a value that is not a string gives E_INVALIDARG. Numbers are refused here, so a
// caller that accepts positions must handle them first, as Bindings::Item does.
Result<std::string> guidTextOf(const VARIANT* index) {
  if (!index)
    return fail(E_POINTER);
  // Script callers may pass a variable as a reference to another VARIANT. One level is unwrapped,
  // so the type test below sees the real value.
  const VARIANT* value = index->vt == (VT_BYREF | VT_VARIANT) ? index->pvarVal : index;
  if (!value || (value->vt & VT_TYPEMASK) != VT_BSTR)
    return fail(E_INVALIDARG, "event bindings: an identifier is a GUID text");
  auto text = platform::com::textOfVariant(*value);
  if (!text)
    return text.failure();
  return guidTextOf(*text);
}

// Makes a T and passes its single reference to the caller through `out`. On failure `*out` is not
// written, so methods that promise a null result clear it themselves before they call this.
template <typename I, typename T, typename... Args> HRESULT hand(I** out, Args&&... args) {
  if (!out)
    return E_POINTER;
  ComPtr<I> made = platform::com::makeObject<T, I>(std::forward<Args>(args)...);
  if (!made)
    return E_OUTOFMEMORY;
  *out = made.detach();
  return S_OK;
}

// ---------------------------------------------------------------------------------
// A binding and its bags

struct BindingState {
  std::mutex mutex; // guards data
  EventBinding data;
  std::string root;
};

using BagDispatch = Dispatch<IEventPropertyBag>;
// Item has dispatch id 0, which automation treats as the default member, so a script can index the
// bag directly without naming Item.
constexpr BagDispatch::Member kBagMembers[] = {
    BagDispatch::methodRetval<&IEventPropertyBag::Item>("Item", 0),
    BagDispatch::methodRetval<&IEventPropertyBag::Name>("Name", 1),
    BagDispatch::method<&IEventPropertyBag::Add>("Add", 2),
    BagDispatch::method<&IEventPropertyBag::Remove>("Remove", 3),
    BagDispatch::get<&IEventPropertyBag::get_Count>("Count", 4),
};

// A live view of one of the two property lists in a BindingState, picked by `source_`. Changes
// made here show at once in other bags over the same state and list, but reach the store only when
// a Binding over that state is saved.
class PropertyBag final : public ComObject<PropertyBag, DispatchImpl<IEventPropertyBag, kBagMembers>> {
public:
  PropertyBag(std::shared_ptr<BindingState> state, bool source)
      : state_(std::move(state)), source_(source) {}

  STDMETHODIMP Item(VARIANT* index, VARIANT* value) override {
    if (!value)
      return E_POINTER;
    // `value` is treated as pure output: it is initialised without being cleared, so whatever it
    // held before is not released. It also leaves an empty VARIANT behind on the failure paths and
    // on S_FALSE.
    VariantInit(value);
    std::lock_guard lock(state_->mutex);
    auto& bag = properties();
    long found = lookup(index, bag);
    // A malformed index or a number out of range is an error, but a name that is simply absent
    // succeeds with S_FALSE and an empty value. Callers that test only with SUCCEEDED will not
    // notice the difference.
    if (found == -2)
      return E_INVALIDARG;
    if (found < 0)
      return S_FALSE;
    Variant out = valueOf(bag[static_cast<size_t>(found)]);
    return out.detach(value);
  }
  STDMETHODIMP Name(LONG index, BSTR* name) override {
    std::lock_guard lock(state_->mutex);
    auto& bag = properties();
    // Positions count from 1. With three properties, 1 to 3 are accepted and read elements 0 to 2;
    // 0 and 4 give E_INVALIDARG. The lower bound is tested first so that a negative index is never
    // cast to size_t.
    if (index < 1 || static_cast<size_t>(index) > bag.size())
      return E_INVALIDARG;
    return putText(bag[static_cast<size_t>(index) - 1].name, name);
  }
  STDMETHODIMP Add(BSTR name, VARIANT* value) override {
    if (!value)
      return E_POINTER;
    std::string key = utf8Of(name);
    if (key.empty())
      return E_INVALIDARG;
    // The conversion runs before the lock is taken and before the bag is touched, so a value that
    // cannot be stored leaves the bag unchanged.
    auto stored = bindingPropertyOf(key, *value);
    if (!stored)
      return stored.code();
    std::lock_guard lock(state_->mutex);
    auto& bag = properties();
    // Add replaces as well as inserts. It compares names the same way lookup does, so Add does not
    // create a second entry that Item could not reach by name. A replaced entry keeps its
    // position; a new one goes last.
    for (BindingProperty& p : bag)
      if (iequals(p.name, key)) {
        p = std::move(stored).value();
        return S_OK;
      }
    bag.push_back(std::move(stored).value());
    return S_OK;
  }
  STDMETHODIMP Remove(VARIANT* index) override {
    std::lock_guard lock(state_->mutex);
    auto& bag = properties();
    long found = lookup(index, bag);
    // Unlike Item, this makes no distinction between an absent name and a bad index: both are
    // E_INVALIDARG.
    if (found < 0)
      return E_INVALIDARG;
    // Later entries move down by one, so a caller removing by number in a loop should go from the
    // highest position to the lowest.
    bag.erase(bag.begin() + found);
    return S_OK;
  }
  STDMETHODIMP get_Count(LONG* count) override {
    if (!count)
      return E_POINTER;
    std::lock_guard lock(state_->mutex);
    *count = static_cast<LONG>(properties().size());
    return S_OK;
  }

private:
  // Returns a reference into the shared state, so the caller must hold the mutex for as long as it
  // uses the result.
  std::vector<BindingProperty>& properties() {
    return source_ ? state_->data.sourceProperties : state_->data.sinkProperties;
  }
  // The position of a name or a number from 1; -1 when absent, -2 for a bad index.
  static long lookup(const VARIANT* index, const std::vector<BindingProperty>& bag) {
    if (!index)
      return -2;
    const VARIANT* value = index->vt == (VT_BYREF | VT_VARIANT) ? index->pvarVal : index;
    if (!value)
      return -2;
    if ((value->vt & VT_TYPEMASK) == VT_BSTR) {
      auto name = platform::com::textOfVariant(*value);
      if (!name)
        return -2;
      for (size_t i = 0; i < bag.size(); ++i)
        if (iequals(bag[i].name, *name))
          return static_cast<long>(i);
      return -1;
    }
    Variant number;
    // Anything that is not a string is coerced to a 32-bit number. An empty VARIANT converts to 0
    // and is then refused by the range test.
    if (FAILED(VariantChangeType(&number, value, 0, VT_I4)))
      return -2;
    // A number out of range is -2, not -1, so Item reports it as an error and not as an absent
    // property. In a bag of three, 3 returns 2 and 4 returns -2.
    if (number.lVal < 1 || static_cast<size_t>(number.lVal) > bag.size())
      return -2;
    return number.lVal - 1;
  }

  const std::shared_ptr<BindingState> state_;
  const bool source_;
};

using BindingDispatch = Dispatch<IEventBinding>;
// A getter and its setter share one dispatch id, because automation tells reading from writing by
// the kind of call and not by the id.
constexpr BindingDispatch::Member kBindingMembers[] = {
    BindingDispatch::get<&IEventBinding::get_ID>("ID", 1),
    BindingDispatch::get<&IEventBinding::get_DisplayName>("DisplayName", 2),
    BindingDispatch::put<&IEventBinding::put_DisplayName>("DisplayName", 2),
    BindingDispatch::get<&IEventBinding::get_SinkClass>("SinkClass", 3),
    BindingDispatch::put<&IEventBinding::put_SinkClass>("SinkClass", 3),
    BindingDispatch::get<&IEventBinding::get_Enabled>("Enabled", 4),
    BindingDispatch::put<&IEventBinding::put_Enabled>("Enabled", 4),
    BindingDispatch::method<&IEventBinding::Save>("Save", 7),
};

// Getters and setters work on the copy in `state_`, under its mutex. Only Save goes to the store.
class Binding final : public ComObject<Binding, DispatchImpl<IEventBinding, kBindingMembers>> {
public:
  explicit Binding(std::shared_ptr<BindingState> state) : state_(std::move(state)) {}

  STDMETHODIMP get_ID(BSTR* id) override { return text(&EventBinding::id, id); }
  STDMETHODIMP get_DisplayName(BSTR* name) override {
    return text(&EventBinding::displayName, name);
  }
  STDMETHODIMP put_DisplayName(BSTR name) override {
    return setText(&EventBinding::displayName, name);
  }
  STDMETHODIMP get_SinkClass(BSTR* sinkClass) override {
    return text(&EventBinding::sinkClass, sinkClass);
  }
  STDMETHODIMP put_SinkClass(BSTR sinkClass) override {
    return setText(&EventBinding::sinkClass, sinkClass);
  }
  STDMETHODIMP get_Enabled(VARIANT_BOOL* enabled) override {
    if (!enabled)
      return E_POINTER;
    std::lock_guard lock(state_->mutex);
    *enabled = state_->data.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP put_Enabled(VARIANT_BOOL enabled) override {
    std::lock_guard lock(state_->mutex);
    // Any nonzero value counts as true, so a caller that passes 1 reads back VARIANT_TRUE, which
    // is -1.
    state_->data.enabled = enabled != VARIANT_FALSE;
    return S_OK;
  }
  STDMETHODIMP get_SourceProperties(IEventPropertyBag** bag) override {
    // Each call makes a new bag object, but all of them share this binding's state, so edits
    // through one are visible through the others.
    return hand<IEventPropertyBag, PropertyBag>(bag, state_, true);
  }
  STDMETHODIMP get_SinkProperties(IEventPropertyBag** bag) override {
    return hand<IEventPropertyBag, PropertyBag>(bag, state_, false);
  }
  STDMETHODIMP Save() override {
    EventBinding copy;
    {
      // The data is copied under the lock and written after it is released, so a slow store does
      // not block other users of the binding. The copy is consistent, with both property lists
      // included; a change made after this block waits for the next Save.
      std::lock_guard lock(state_->mutex);
      copy = state_->data;
    }
    auto store = eventBindingStoreOf(state_->root);
    if (!store)
      return store.code();
    return (*store)->save(copy);
  }

private:
  // The pointer to member lets one locked routine serve every string field, for example
  // `&EventBinding::id` for get_ID.
  HRESULT text(std::string EventBinding::*field, BSTR* out) {
    std::lock_guard lock(state_->mutex);
    return putText(state_->data.*field, out);
  }
  HRESULT setText(std::string EventBinding::*field, BSTR value) {
    std::lock_guard lock(state_->mutex);
    state_->data.*field = utf8Of(value);
    return S_OK;
  }

  const std::shared_ptr<BindingState> state_;
};

// ---------------------------------------------------------------------------------
// The road from the manager to the bindings

struct Road {
  std::string root;
  std::string sourceType;
  std::string source;
  std::string eventType;
};

// Every call builds a separate state. Two objects obtained for the same binding therefore do not
// see each other's unsaved edits.
HRESULT newBinding(EventBinding data, const std::string& root, IEventBinding** out) {
  auto state = std::make_shared<BindingState>();
  state->data = std::move(data);
  state->root = root;
  return hand<IEventBinding, Binding>(out, std::move(state));
}

using BindingsDispatch = Dispatch<IEventBindings>;
constexpr BindingsDispatch::Member kBindingsMembers[] = {
    BindingsDispatch::get<&IEventBindings::get_Count>("Count", 1),
    BindingsDispatch::method<&IEventBindings::Remove>("Remove", 4),
};

// Holds no bindings itself. Each call opens the store for the road's root and asks again, so Count
// and Item reflect the store at that moment.
class Bindings final : public ComObject<Bindings, DispatchImpl<IEventBindings, kBindingsMembers>> {
public:
  explicit Bindings(Road road) : road_(std::move(road)) {}

  STDMETHODIMP Item(VARIANT* index, IEventBinding** binding) override {
    if (!binding)
      return E_POINTER;
    *binding = nullptr;
    if (!index)
      return E_POINTER;
    auto store = eventBindingStoreOf(road_.root);
    if (!store)
      return store.code();
    const VARIANT* value = index->vt == (VT_BYREF | VT_VARIANT) ? index->pvarVal : index;
    // A string is taken as an identifier and anything else as a position. A null inner variant
    // skips this branch and is refused by guidTextOf below.
    if (value && (value->vt & VT_TYPEMASK) != VT_BSTR) {
      Variant number;
      if (FAILED(VariantChangeType(&number, value, 0, VT_I4)))
        return E_INVALIDARG;
      std::vector<EventBinding> all;
      if (HRESULT hr = (*store)->list(road_.source, road_.eventType, &all); FAILED(hr))
        return hr;
      // Positions count from 1 in the order `list` returned for this call, so 1 picks `all[0]`.
      // Because the list is read afresh each time, a position can mean another binding once
      // bindings are added or removed; an identifier does not have that problem.
      if (number.lVal < 1 || static_cast<size_t>(number.lVal) > all.size())
        return E_INVALIDARG;
      return newBinding(std::move(all[static_cast<size_t>(number.lVal) - 1]), road_.root,
                        binding);
    }
    auto id = guidTextOf(index);
    if (!id)
      return id.code();
    EventBinding found;
    if (HRESULT hr = (*store)->find(road_.source, road_.eventType, *id, &found); FAILED(hr))
      return hr;
    return newBinding(std::move(found), road_.root, binding);
  }
  STDMETHODIMP get_Count(LONG* count) override {
    if (!count)
      return E_POINTER;
    auto store = eventBindingStoreOf(road_.root);
    if (!store)
      return store.code();
    std::vector<EventBinding> all;
    if (HRESULT hr = (*store)->list(road_.source, road_.eventType, &all); FAILED(hr))
      return hr;
    *count = static_cast<LONG>(all.size());
    return S_OK;
  }
  STDMETHODIMP Add(BSTR id, IEventBinding** binding) override {
    if (!binding)
      return E_POINTER;
    *binding = nullptr;
    std::string given = utf8Of(id);
    // An empty id asks for a new binding under a freshly generated GUID. A given id must be valid
    // GUID text, or the call fails before the store is opened.
    std::string text = given.empty() ? bindingGuidText(platform::com::newGuid()) : std::string();
    if (!given.empty()) {
      auto parsed = guidTextOf(given);
      if (!parsed)
        return parsed.code();
      text = std::move(parsed).value();
    }
    auto store = eventBindingStoreOf(road_.root);
    if (!store)
      return store.code();
    EventBinding data;
    // If the binding already exists, Add returns it with its stored data instead of failing or
    // resetting it.
    HRESULT found = (*store)->find(road_.source, road_.eventType, text, &data);
    if (found == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
      // Starts from a blank record, so nothing the failed lookup may have left in `data` carries
      // over. The new binding is enabled by default and exists only in memory until its Save is
      // called.
      data = EventBinding{};
      data.id = text;
      data.sourceType = road_.sourceType;
      data.source = road_.source;
      data.eventType = road_.eventType;
      data.enabled = true;
    } else if (FAILED(found)) {
      return found;
    }
    return newBinding(std::move(data), road_.root, binding);
  }
  STDMETHODIMP Remove(VARIANT* index) override {
    // Takes GUID text only; a position, which Item would accept, gives E_INVALIDARG here. The
    // removal goes straight to the store with no Save, and Binding objects already handed out keep
    // their own copy of the data.
    auto id = guidTextOf(index);
    if (!id)
      return id.code();
    auto store = eventBindingStoreOf(road_.root);
    if (!store)
      return store.code();
    return (*store)->remove(road_.source, road_.eventType, *id);
  }

private:
  const Road road_;
};

// A std::array is used because a built-in array cannot have zero elements.
constexpr std::array<Dispatch<IEventBindingManager>::Member, 0> kManagerMembers{};

class BindingManager final
    : public ComObject<BindingManager, DispatchImpl<IEventBindingManager, kManagerMembers>> {
public:
  explicit BindingManager(Road road) : road_(std::move(road)) {}
  STDMETHODIMP get_Bindings(BSTR eventType, IEventBindings** bindings) override {
    if (!bindings)
      return E_POINTER;
    *bindings = nullptr;
    auto type = guidTextOf(utf8Of(eventType));
    if (!type)
      return type.code();
    // The road is copied and the copy extended, so one manager can hand out collections for
    // several event types without them affecting each other.
    Road road = road_;
    road.eventType = std::move(type).value();
    return hand<IEventBindings, Bindings>(bindings, std::move(road));
  }

private:
  const Road road_;
};

using SourceDispatch = Dispatch<IEventSource>;
constexpr SourceDispatch::Member kSourceMembers[] = {SourceDispatch::get<&IEventSource::get_ID>("ID", 1),
                                                     SourceDispatch::methodRetval<&IEventSource::GetBindingManager>("GetBindingManager", 5)};

class Source final : public ComObject<Source, DispatchImpl<IEventSource, kSourceMembers>> {
public:
  explicit Source(Road road) : road_(std::move(road)) {}
  STDMETHODIMP get_ID(BSTR* id) override { return putText(road_.source, id); }
  // The result is typed as IUnknown, so a caller in C++ has to query it for IEventBindingManager
  // before using it.
  STDMETHODIMP GetBindingManager(IUnknown** manager) override {
    if (!manager)
      return E_POINTER;
    ComPtr<IEventBindingManager> made =
        platform::com::makeObject<BindingManager, IEventBindingManager>(road_);
    if (!made)
      return E_OUTOFMEMORY;
    *manager = made.detach();
    return S_OK;
  }

private:
  const Road road_;
};

constexpr std::array<Dispatch<IEventSources>::Member, 0> kSourcesMembers{};

class Sources final : public ComObject<Sources, DispatchImpl<IEventSources, kSourcesMembers>> {
public:
  explicit Sources(Road road) : road_(std::move(road)) {}
  STDMETHODIMP Item(VARIANT* index, IEventSource** source) override {
    if (!source)
      return E_POINTER;
    *source = nullptr;
    // Only the form of the identifier is checked, not whether such a source exists. Any
    // well-formed GUID yields a Source, and the store is first consulted by the Bindings further
    // down.
    auto id = guidTextOf(index);
    if (!id)
      return id.code();
    Road road = road_;
    road.source = std::move(id).value();
    return hand<IEventSource, Source>(source, std::move(road));
  }

private:
  const Road road_;
};

using SourceTypeDispatch = Dispatch<IEventSourceType>;
constexpr SourceTypeDispatch::Member kSourceTypeMembers[] = {
    SourceTypeDispatch::get<&IEventSourceType::get_ID>("ID", 1)};

class SourceType final
    : public ComObject<SourceType, DispatchImpl<IEventSourceType, kSourceTypeMembers>> {
public:
  explicit SourceType(Road road) : road_(std::move(road)) {}
  STDMETHODIMP get_ID(BSTR* id) override { return putText(road_.sourceType, id); }
  STDMETHODIMP get_Sources(IEventSources** sources) override {
    return hand<IEventSources, Sources>(sources, road_);
  }

private:
  const Road road_;
};

constexpr std::array<Dispatch<IEventSourceTypes>::Member, 0> kSourceTypesMembers{};

class SourceTypes final
    : public ComObject<SourceTypes, DispatchImpl<IEventSourceTypes, kSourceTypesMembers>> {
public:
  explicit SourceTypes(std::string root) : root_(std::move(root)) {}
  STDMETHODIMP Item(VARIANT* index, IEventSourceType** sourceType) override {
    if (!sourceType)
      return E_POINTER;
    *sourceType = nullptr;
    auto id = guidTextOf(index);
    if (!id)
      return id.code();
    // `source` and `eventType` start empty and are filled in by later steps. As with
    // Sources::Item, the identifier is not looked up in the store.
    return hand<IEventSourceType, SourceType>(sourceType, Road{root_, std::move(id).value(), {}, {}});
  }

private:
  const std::string root_;
};

constexpr std::array<Dispatch<IEventManager>::Member, 0> kManagerRootMembers{};

class EventManager final
    : public ComObject<EventManager, DispatchImpl<IEventManager, kManagerRootMembers>> {
public:
  // The machine root is read once, here, and copied into every object reached from this manager,
  // so the whole chain keeps to one root even if the current one changes later.
  EventManager() : root_(platform::win::machineRoot()) {}
  STDMETHODIMP get_SourceTypes(IEventSourceTypes** sourceTypes) override {
    return hand<IEventSourceTypes, SourceTypes>(sourceTypes, root_);
  }

private:
  const std::string root_;
};

using UtilDispatch = Dispatch<IEventUtil>;
constexpr UtilDispatch::Member kUtilMembers[] = {
    UtilDispatch::methodRetval<&IEventUtil::GetIndexedGUID>("GetIndexedGUID", 4)};

class EventUtil final : public ComObject<EventUtil, DispatchImpl<IEventUtil, kUtilMembers>> {
public:
  STDMETHODIMP GetIndexedGUID(BSTR guid, LONG index, BSTR* result) override {
    if (!result)
      return E_POINTER;
    *result = nullptr;
    // Calls parseGuid directly, so the leading brace that guidTextOf insists on is not required by
    // this method. The result still comes out in the store's form.
    auto parsed = platform::com::parseGuid(platform::com::bstrView(guid));
    if (!parsed)
      return E_INVALIDARG;
    return putText(bindingGuidText(indexedGuid(*parsed, index)), result);
  }
};

} // namespace

// The new object is returned through whichever interface `riid` names, as a class factory would
// need.
HRESULT createEventUtil(REFIID riid, void** ppv) {
  return platform::com::createObject<EventUtil>(riid, ppv);
}

HRESULT createEventManager(REFIID riid, void** ppv) {
  return platform::com::createObject<EventManager>(riid, ppv);
}

} // namespace platform::smtp
