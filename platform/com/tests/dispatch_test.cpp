// platform/com/tests/dispatch_test.cpp - dispatch tables: names, kinds, arguments, results

#include "platform/com/dispatch.h"

#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using platform::com::Variant;

// Calls an object through IDispatch and checks what the dispatch table makes of names, flags and
// arguments. kTestMembers ties names and dispids to the members of ITestObject, DispatchImpl
// serves GetIDsOfNames and Invoke from that table, and TestObject supplies the plain C++ members
// behind it. Most calls go through the fixture's call(); a few build DISPPARAMS by hand to send
// shapes that the helper would not produce.
DEFINE_GUID(IID_ITestObject, 0x1D9B6E10, 0x2B5C, 0x4F4C, 0x9A, 0x0E, 0x3C, 0x11, 0x52, 0x7B, 0x20,
            0x01);

struct ITestObject : public IDispatch {
  PLIM_INTERFACE(ITestObject, IDispatch, IID_ITestObject)
  STDMETHOD(Add)(LONG a, LONG b, LONG *sum) = 0;
  STDMETHOD(get_Name)(BSTR *name) = 0;
  STDMETHOD(put_Name)(BSTR name) = 0;
  STDMETHOD(Twice)(BSTR *text) = 0;
  STDMETHOD(Echo)(VARIANT value, VARIANT *result) = 0;
  STDMETHOD(Count)(SHORT flag, LONG *out) = 0;
  STDMETHOD(Throws)() = 0;
};

using D = platform::com::Dispatch<ITestObject>;
// Both entries for Name share dispid 2, and the flags passed to Invoke choose between get and put.
// With methodRetval the last pointer becomes the call's result; with method it remains an argument
// that the caller must pass by reference, as for Twice and Count.
inline constexpr D::Member kTestMembers[] = {
    D::methodRetval<&ITestObject::Add>("Add", 1),   D::get<&ITestObject::get_Name>("Name", 2),
    D::put<&ITestObject::put_Name>("Name", 2),      D::method<&ITestObject::Twice>("Twice", 3),
    D::methodRetval<&ITestObject::Echo>("Echo", 4), D::method<&ITestObject::Count>("Count", 5),
    D::method<&ITestObject::Throws>("Throws", 6),
};

class TestObject final
    : public platform::com::ComObject<TestObject,
                                      platform::com::DispatchImpl<ITestObject, kTestMembers>> {
public:
  STDMETHODIMP Add(LONG a, LONG b, LONG *sum) override {
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP get_Name(BSTR *name) override { return name_.copyTo(name); }
  // Copies the text, since an [in] string stays the caller's.
  STDMETHODIMP put_Name(BSTR name) override {
    name_ = platform::com::Bstr(platform::com::bstrView(name));
    return S_OK;
  }
  // An [in,out] string is replaced by the callee. The old text is copied into `doubled` before it
  // is freed, because bstrView points into it.
  STDMETHODIMP Twice(BSTR *text) override {
    std::u16string doubled(platform::com::bstrView(*text));
    doubled += doubled;
    SysFreeString(*text);
    *text = SysAllocStringLen(doubled.data(), static_cast<UINT>(doubled.size()));
    return S_OK;
  }
  // VariantCopy clears its target first, so `result` must arrive initialized.
  STDMETHODIMP Echo(VARIANT value, VARIANT *result) override { return VariantCopy(result, &value); }
  STDMETHODIMP Count(SHORT flag, LONG *out) override {
    *out = flag;
    // A success code other than S_OK, to show that Invoke passes the member's own code on.
    return S_FALSE;
  }
  STDMETHODIMP Throws() override { throw std::runtime_error("member failed"); }

private:
  platform::com::Bstr name_;
};

class DispatchTable : public ::testing::Test {
protected:
  platform::com::ComPtr<IDispatch> object = platform::com::makeObject<TestObject, IDispatch>();

  // Takes the arguments in their natural order; invokeDispatch reverses them for rgvarg and names
  // the value of a property put. `argError` receives an index into the reversed array.
  HRESULT call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT *result,
               UINT *argError = nullptr) {
    return platform::com::invokeDispatch(object.get(), id, flags, args, result, nullptr, argError);
  }
};

TEST_F(DispatchTable, NamesMatchWithoutCase) {
  for (const char16_t *name : {u"add", u"ADD", u"Add", u"nAmE"}) {
    auto id = platform::com::dispidOfName(object.get(), name);
    ASSERT_TRUE(id.ok()) << platform::com::wideToUtf8(name);
  }
  EXPECT_EQ(*platform::com::dispidOfName(object.get(), u"name"), 2);
  auto missing = platform::com::dispidOfName(object.get(), u"Addition");
  EXPECT_EQ(missing.code(), DISP_E_UNKNOWNNAME);

  std::u16string method = u"Add", param = u"a";
  // The second name is a parameter's. The table holds member names, so the call fails as a whole
  // but still fills in the id it found.
  LPOLESTR names[] = {method.data(), param.data()};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1) << "the member is still named";
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  // The IID argument is reserved and must be IID_NULL.
  EXPECT_EQ(object->GetIDsOfNames(IID_IDispatch, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTable, MethodsConvertArgumentsAndReturnRetval) {
  Variant result;
  // The text "40" is converted to the LONG that Add expects: 2 + 40 = 42.
  ASSERT_EQ(call(1, DISPATCH_METHOD, {Variant(LONG{2}), Variant(u"40")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);
  // Scripts call with both flags set.
  ASSERT_EQ(call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {Variant(LONG{1}), Variant(LONG{1})},
                 &result),
            S_OK);
  EXPECT_EQ(result.lVal, 2);
  UINT argError = 99;
  // "x" is no number. It is argument 1 of 2, so its index in the reversed array is 2 - 1 - 1 = 0.
  EXPECT_EQ(call(1, DISPATCH_METHOD, {Variant(LONG{1}), Variant(u"x")}, &result, &argError),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 0u) << "the last argument sits first in rgvarg";
  EXPECT_EQ(call(1, DISPATCH_METHOD, {Variant(LONG{1})}, &result), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(call(99, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(call(2, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND)
      << "a property is no method";
}

TEST_F(DispatchTable, PropertiesGetAndPut) {
  Variant result;
  ASSERT_EQ(call(2, DISPATCH_PROPERTYPUT, {Variant(u"first")}, nullptr), S_OK);
  ASSERT_EQ(call(2, DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(platform::com::bstrView(result.bstrVal), u"first");
  // A put must name its value DISPID_PROPERTYPUT.
  Variant value(u"second");
  // One argument and no named ones, built by hand because call() would name the value.
  DISPPARAMS unnamed{&value, nullptr, 1, 0};
  EXPECT_EQ(
      object->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
      DISP_E_PARAMNOTFOUND);
  DISPID named = 7;
  DISPPARAMS stray{nullptr, &named, 0, 1};
  EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &stray, nullptr, nullptr, nullptr),
            DISP_E_NONAMEDARGS);
}

TEST_F(DispatchTable, ByReferenceArgumentsComeBack) {
  // A typed reference is handed to the member directly.
  BSTR text = SysAllocString(u"ab");
  // A plain VARIANT, since it merely borrows `text`. Twice replaces the string through the
  // pointer, and the test frees the new one.
  VARIANT typed;
  VariantInit(&typed);
  typed.vt = VT_BYREF | VT_BSTR;
  typed.pbstrVal = &text;
  ASSERT_EQ(call(3, DISPATCH_METHOD, {typed}, nullptr), S_OK);
  EXPECT_EQ(platform::com::bstrView(text), u"abab");
  SysFreeString(text);

  // A reference to a VARIANT (a script variable) receives the typed result.
  Variant holder(u"xy");
  VARIANT byVariant;
  VariantInit(&byVariant);
  byVariant.vt = VT_BYREF | VT_VARIANT;
  // The string inside `holder` has to be handed to Twice as a BSTR*, and its replacement must end
  // up in `holder` again.
  byVariant.pvarVal = &holder;
  ASSERT_EQ(call(3, DISPATCH_METHOD, {byVariant}, nullptr), S_OK);
  ASSERT_EQ(holder.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(holder.bstrVal), u"xyxy");

  Variant empty;
  byVariant.pvarVal = &empty;
  // Variant(true) holds VARIANT_TRUE, which is -1. Count writes it to its LONG, so the empty
  // variant becomes a VT_I4 of -1.
  EXPECT_EQ(call(5, DISPATCH_METHOD, {Variant(true), byVariant}, nullptr), S_FALSE)
      << "the member's own success code passes through";
  EXPECT_EQ(empty.vt, VT_I4);
  EXPECT_EQ(empty.lVal, -1) << "a boolean keeps VARIANT_TRUE for a SHORT parameter";

  // An [out] parameter given a plain value cannot receive anything.
  EXPECT_EQ(call(3, DISPATCH_METHOD, {Variant(u"plain")}, nullptr), DISP_E_TYPEMISMATCH);
}

TEST_F(DispatchTable, VariantsPassAsGivenAndExceptionsStop) {
  Variant result;
  Variant bytes = Variant::fromBytes(std::vector<BYTE>{1, 2, 3});
  ASSERT_EQ(call(4, DISPATCH_METHOD, {bytes}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_ARRAY | VT_UI1);
  // Different array pointers show that the result is a copy, so each variant can free its own.
  EXPECT_NE(result.parray, bytes.parray);
  EXPECT_EQ(call(6, DISPATCH_METHOD, {}, nullptr), E_UNEXPECTED)
      << "an exception never leaves Invoke";
}

} // namespace
