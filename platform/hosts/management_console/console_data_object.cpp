// platform/hosts/management_console/console_data_object.cpp - rendering the node's two texts

#include "platform/hosts/management_console/console_data_object.h"

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/ui/ui_clipboard.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <cstring>

namespace platform::hosts::console {
namespace {

// Hands out a node's machine name and metabase path as wide text, copied into global memory that
// the caller allocated. Both texts are converted once at construction and do not change
// afterwards. A request is matched to one of them by its clipboard format, then its aspect, medium
// and block size are checked before anything is written.
class NodeDataObject final : public com::ComObject<NodeDataObject, IDataObject> {
public:
  // Registering the same name gives the same id everywhere in the session, so a reader that
  // registers these names gets ids that match.
  NodeDataObject(std::string machine, std::string metaPath)
      : machine_(com::utf8ToWide(machine)), metaPath_(com::utf8ToWide(metaPath)),
        machineFormat_(static_cast<CLIPFORMAT>(RegisterClipboardFormatA(kMachineNameFormat))),
        metaPathFormat_(static_cast<CLIPFORMAT>(RegisterClipboardFormatA(kMetaPathFormat))) {}

  STDMETHODIMP GetData(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }

  STDMETHODIMP GetDataHere(FORMATETC *format, STGMEDIUM *medium) override {
    const std::u16string *text = textOf(format);
    if (!text)
      return format ? DV_E_FORMATETC : E_INVALIDARG;
    if (format->dwAspect != DVASPECT_CONTENT)
      return DV_E_DVASPECT;
    // The medium must be exactly global memory, while the format's tymed is a set of bits that
    // only has to include it.
    if (!medium || medium->tymed != TYMED_HGLOBAL || !(format->tymed & TYMED_HGLOBAL))
      return DV_E_TYMED;
    // Counts the NUL and two bytes a character: "/LM/SmtpSvc/1" has 13 characters and needs 28
    // bytes.
    SIZE_T bytes = (text->size() + 1) * sizeof(char16_t);
    if (GlobalSize(medium->hGlobal) < bytes)
      return STG_E_MEDIUMFULL;
    void *block = GlobalLock(medium->hGlobal);
    if (!block)
      return E_INVALIDARG;
    std::memcpy(block, text->c_str(), bytes);
    GlobalUnlock(medium->hGlobal);
    return S_OK;
  }

  STDMETHODIMP QueryGetData(FORMATETC *format) override {
    return textOf(format) ? S_OK : DV_E_FORMATETC;
  }
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC *, FORMATETC *) override { return E_NOTIMPL; }
  STDMETHODIMP SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC **) override { return E_NOTIMPL; }
  STDMETHODIMP DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA **) override { return E_NOTIMPL; }

private:
  // The pointer refers to a member and is valid only as long as this object. Null stands for both
  // a missing and an unknown format, which GetDataHere tells apart.
  const std::u16string *textOf(const FORMATETC *format) const {
    if (!format)
      return nullptr;
    if (format->cfFormat == machineFormat_)
      return &machine_;
    if (format->cfFormat == metaPathFormat_)
      return &metaPath_;
    return nullptr;
  }

  std::u16string machine_;
  std::u16string metaPath_;
  CLIPFORMAT machineFormat_;
  CLIPFORMAT metaPathFormat_;
};

} // namespace

IDataObject *makeNodeDataObject(const std::string &machine, const std::string &metaPath) {
  return com::makeObject<NodeDataObject, IDataObject>(machine, metaPath).detach();
}

std::string smtpServerMetaPath(const std::string &number) { return "/LM/SmtpSvc/" + number; }

} // namespace platform::hosts::console
