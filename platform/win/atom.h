// platform/win/atom.h - the process's local atom table
//
// AddAtomA, FindAtomA, DeleteAtom and GetAtomNameA over one table per process, as the
// system uses an atom to remember a condition for the rest of the process's life.
// Windows' rules kept: names compare without regard to case (ASCII); a name of at most
// 255 characters; "#<decimal>" below 0xC000 is an integer atom of that value and is not
// stored; string atoms are numbered from 0xC000 and counted, so DeleteAtom removes the
// name once every AddAtomA of it has been matched.
// Failures: 0 with the last error ERROR_INVALID_PARAMETER for a bad name,
//   ERROR_FILE_NOT_FOUND when FindAtomA finds nothing, ERROR_NOT_ENOUGH_MEMORY when the
//   table is full (16,384 names), ERROR_INVALID_HANDLE for an unknown atom; DeleteAtom
//   returns the atom when it fails, 0 when it succeeds.
// Locking: one process-wide mutex guards the table; no call blocks on anything else.
#pragma once

#include "platform/base/types.h"

using ATOM = WORD;

ATOM AddAtomA(LPCSTR lpString);
ATOM FindAtomA(LPCSTR lpString);
ATOM DeleteAtom(ATOM nAtom);
// Copies the atom's name (cut to nSize-1 characters) and returns its length; 0 when
// the atom is unknown.
UINT GetAtomNameA(ATOM nAtom, LPSTR lpBuffer, int nSize);
