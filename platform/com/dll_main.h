// platform/com/dll_main.h - the entry an in-process server library may export for its end
//
// CoFreeUnusedLibraries (activation.h) calls a library's exported
// DllMain(HINSTANCE, DWORD, LPVOID) with DLL_PROCESS_DETACH right before it unloads the
// library, so that the library can end what it started. The library is never unmapped
// (activation.h): a later CoCreateInstance loads it again with its statics as they were
// left, and no DLL_PROCESS_ATTACH call is made; a library starts at its first entry call.
// Failures: the return value is not looked at, as at a real detach.
#pragma once

#include "platform/base/types.h"

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u

using DllMainFunction = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);
