// platform/win/access_rights.h - the standard and generic access rights
//
// One definition for every header whose calls take an access mask (files, registry
// keys, security descriptors, services), so that they can be included together.
#pragma once

#define DELETE (0x00010000L)
#define READ_CONTROL (0x00020000L)
#define MAXIMUM_ALLOWED (0x02000000L)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
