// platform/com/tests/unknown_test.cpp - GUID text forms, QueryInterface rules, ComPtr

#include "platform/com/unknown.h"

#include "platform/com/class_factory.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/stream.h"

#include <gtest/gtest.h>

namespace {

// The last eight bytes print as two groups: B7 62 forms the fourth and the other six form the
// fifth.
DEFINE_GUID(kSample, 0x55AEA73E, 0x857B, 0x4705, 0xB7, 0x62, 0x56, 0xFC, 0xF5, 0xD9, 0xB7, 0xA8);

TEST(Guid, FormatsAndParsesBothWays) {
  EXPECT_EQ(platform::com::guidToString(kSample), "{55AEA73E-857B-4705-B762-56FCF5D9B7A8}");
  // The rejected rows fail for different reasons. Without its closing brace the text has 37
  // characters and a leading space makes it 39, both wrong lengths. The doubled brace keeps 38
  // characters but puts a brace where a hex digit belongs, and the moved hyphen leaves a digit
  // where the last separator should be.
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"{55AEA73E-857B-4705-B762-56FCF5D9B7A8}", true},
      {"55aea73e-857b-4705-b762-56fcf5d9b7a8", true},
      {"{55AEA73E-857B-4705-B762-56FCF5D9B7A8", false},
      {"{55AEA73E-857B-4705-B762-56FCF5D9B7A}}", false},
      {"{55AEA73E-857B-4705-B76256FCF5D9B7A8-}", false},
      {"{55AEA73G-857B-4705-B762-56FCF5D9B7A8}", false},
      {" {55AEA73E-857B-4705-B762-56FCF5D9B7A8}", false},
      {"", false},
  };
  for (const auto &c : cases) {
    auto parsed = platform::com::parseGuid(std::string_view(c.text));
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (parsed.ok())
      EXPECT_TRUE(*parsed == kSample) << c.text;
    else
      EXPECT_EQ(parsed.code(), CO_E_CLASSSTRING) << c.text;
  }
}

TEST(Guid, WindowsCallsKeepTheirRules) {
  // Room for 38 characters of text and the NUL.
  OLECHAR buffer[39];
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0) << "a 38-unit buffer is too small";
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(buffer, &clsid), S_OK);
  EXPECT_TRUE(clsid == kSample);
  // Windows requires the braces here.
  EXPECT_EQ(CLSIDFromString(u"55AEA73E-857B-4705-B762-56FCF5D9B7A8", &clsid), CO_E_CLASSSTRING);
  // StringFromCLSID allocates the string and the caller owns it, hence the CoTaskMemFree below.
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
  EXPECT_EQ(std::u16string(text), platform::com::guidToWide(kSample));
  CoTaskMemFree(text);
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(a == b);
  // The version is the top four bits of Data3, so shifting right by 12 leaves just that digit.
  EXPECT_EQ(a.Data3 >> 12, 4) << "version 4 GUID";
}

// An object with two unrelated interfaces, one of which has a base.
class TwoFaced final : public platform::com::ComObject<TwoFaced, IStream, IClassFactory> {
public:
  // The flag belongs to the test and must outlive the object, because the destructor writes
  // through the pointer.
  explicit TwoFaced(bool *destroyed) : destroyed_(destroyed) {}
  ~TwoFaced() override { *destroyed_ = true; }
  // The interface methods are stubs that make the class concrete; the tests use just its reference
  // counting and QueryInterface.
  STDMETHODIMP Read(void *, ULONG, ULONG *) override { return E_NOTIMPL; }
  STDMETHODIMP Write(const void *, ULONG, ULONG *) override { return E_NOTIMPL; }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER *) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG *, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream **) override { return E_NOTIMPL; }
  STDMETHODIMP CreateInstance(IUnknown *, REFIID, void **) override { return E_NOTIMPL; }
  STDMETHODIMP LockServer(BOOL) override { return E_NOTIMPL; }

private:
  bool *destroyed_;
};

TEST(QueryInterface, FollowsComRules) {
  bool destroyed = false;
  // Taken as a baseline, so the test does not depend on locks that other objects may hold.
  LONG locksBefore = platform::com::moduleLockCount();
  {
    auto object = platform::com::makeObject<TwoFaced, IStream>(&destroyed);
    ASSERT_TRUE(object);
    EXPECT_EQ(platform::com::moduleLockCount(), locksBefore + 1)
        << "a live object locks the module";
    EXPECT_EQ(object->QueryInterface(IID_IStream, nullptr), E_POINTER);

    // Starts as a non-null value so that the check for null below proves QueryInterface wrote to
    // it.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(object->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr) << "a refused QueryInterface clears *ppv";

    platform::com::ComPtr<ISequentialStream> base;
    EXPECT_EQ(object.queryInterface(base.put()), S_OK) << "the base of a listed interface answers";
    platform::com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(object.queryInterface(factory.put()), S_OK);
    // The two interfaces are separate base subobjects and so have different addresses. That is why
    // comparing raw interface pointers cannot tell whether they belong to one object, and why the
    // identity check below goes through IUnknown.
    EXPECT_NE(static_cast<void *>(factory.get()), static_cast<void *>(object.get()));

    platform::com::ComPtr<IUnknown> fromStream, fromFactory;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, fromStream.putVoid()), S_OK);
    ASSERT_EQ(factory->QueryInterface(IID_IUnknown, fromFactory.putVoid()), S_OK);
    EXPECT_EQ(fromStream.get(), fromFactory.get()) << "IUnknown is the object's identity";
    EXPECT_TRUE(platform::com::isSameObject(factory.get(), base.get()));

    platform::com::ComPtr<IStream> again;
    // Goes back from the factory to the stream interface and must arrive at the pointer the test
    // began with.
    ASSERT_EQ(factory->QueryInterface(IID_IStream, again.putVoid()), S_OK);
    EXPECT_EQ(again.get(), object.get()) << "QueryInterface is symmetric and transitive";
  }
  // Every ComPtr of the inner scope has released its reference by now, including those from the
  // QueryInterface calls.
  EXPECT_TRUE(destroyed) << "the last Release destroys the object";
  EXPECT_EQ(platform::com::moduleLockCount(), locksBefore);
}

TEST(ComPtr, CountsReferences) {
  bool destroyed = false;
  platform::com::ComPtr<IStream> a = platform::com::makeObject<TwoFaced, IStream>(&destroyed);
  IStream *raw = a.get();
  {
    // The count goes from 1 to 2 with this copy and stays at 2 through the move, so the explicit
    // AddRef returns 3. After the matching Release and the end of the scope, a holds the one
    // reference left.
    platform::com::ComPtr<IStream> b = a;           // copy: +1
    platform::com::ComPtr<IStream> c(std::move(b)); // move: no change
    EXPECT_FALSE(b);
    EXPECT_EQ(raw->AddRef(), 3u);
    raw->Release();
  }
  IStream *out = nullptr;
  // copyTo adds a reference that the caller must release: the count becomes 2, and Release returns
  // 1.
  ASSERT_EQ(a.copyTo(&out), S_OK);
  EXPECT_EQ(out->Release(), 1u);
  a = nullptr;
  EXPECT_TRUE(destroyed);
}

class Plain final : public platform::com::ComObject<Plain, ISequentialStream> {
public:
  // S_FALSE is an unusual answer, so receiving it through the factory's object shows that the call
  // reached this class.
  STDMETHODIMP Read(void *, ULONG, ULONG *) override { return S_FALSE; }
  STDMETHODIMP Write(const void *, ULONG, ULONG *) override { return S_FALSE; }
};

TEST(ClassFactory, RefusesAggregationAndCountsLocks) {
  auto factory = platform::com::makeClassFactory(&platform::com::createWithoutAggregation<Plain>);
  ASSERT_TRUE(factory);
  // Read after the factory exists, so anything the factory itself adds to the count is part of the
  // baseline.
  LONG before = platform::com::moduleLockCount();

  platform::com::ComPtr<ISequentialStream> made;
  // Any non-null outer object asks for aggregation; the factory is simply at hand.
  IUnknown *outer = factory.get();
  EXPECT_EQ(factory->CreateInstance(outer, IID_ISequentialStream, made.putVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(made);
  // Plain lists ISequentialStream but not the derived IStream, so the request fails after
  // aggregation has been ruled out. The lock count then shows that no instance stayed alive.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IStream, made.putVoid()), E_NOINTERFACE);
  EXPECT_EQ(platform::com::moduleLockCount(), before) << "a refused object is gone";
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISequentialStream, made.putVoid()), S_OK);
  EXPECT_EQ(made->Read(nullptr, 0, nullptr), S_FALSE);
  EXPECT_EQ(platform::com::moduleLockCount(), before + 1);

  // The count is now before + 2, one for the live object and one for the server lock. Dropping the
  // object leaves before + 1, and unlocking returns it to the baseline.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  made = nullptr;
  EXPECT_EQ(platform::com::moduleLockCount(), before + 1) << "LockServer keeps the module";
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(platform::com::moduleLockCount(), before);
}

} // namespace
