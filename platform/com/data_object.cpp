// platform/com/data_object.cpp - ReleaseStgMedium

#include "platform/com/data_object.h"

#include "platform/com/stream.h"

void ReleaseStgMedium(STGMEDIUM *medium) {
  if (!medium)
    return;
  // The releaser answers for the contents, so freeing them by kind too could free twice.
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else {
    switch (medium->tymed) {
    case TYMED_HGLOBAL:
      if (medium->hGlobal)
        GlobalFree(medium->hGlobal);
      break;
    // Frees only the name string; the file itself stays.
    case TYMED_FILE: CoTaskMemFree(medium->lpszFileName); break;
    case TYMED_ISTREAM:
      if (medium->pstm)
        medium->pstm->Release();
      break;
    default: break;
    }
  }
  // With tag and releaser cleared, a second call on this medium frees nothing.
  medium->tymed = TYMED_NULL;
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}
