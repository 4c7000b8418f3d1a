/* fuzz/sfx_archive.c - the self-extractor's walk of the archive appended to it
 *
 * Each input stands for the stub's own file: the walk finds the end record, the one
 * member and its data, takes the member's base name, makes it fit a Windows path, and
 * inflates the data with its size and CRC checked - all that the stub does before it
 * creates the file, which here goes to /dev/null.
 * Failures: a base name that climbs out of the folder or does not fit aborts.
 */
/* The stub is one program; its walk is reached by building its source here with its
 * entry renamed. */
#define main sfx_stub_main
#include "resources/sfx/stub.c"
#undef main

#include <stdint.h>

static void check(int promise, const char* what) {
  if (!promise) {
    fprintf(stderr, "sfx_archive: %s\n", what);
    abort();
  }
}

/* The folder a Windows user's temp path typically gives, with the stub's own part. */
static const char kFolder[] = "C:\\Users\\someone\\AppData\\Local\\Temp\\sfx1a2b3c4d\\";

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Member member;
  char name[SFX_PATH_MAX];
  FILE* in;
  FILE* out;
  int fitted;
  if (size == 0) {
    return 0; /* fmemopen refuses an empty buffer */
  }
  in = fmemopen((void*)data, size, "rb");
  if (in == NULL) {
    return 0;
  }
  memset(&member, 0, sizeof member);
  if (!findMember(in, &member) || !safeBaseName(member.name, name, sizeof name)) {
    fclose(in);
    return 0;
  }
  check(strchr(name, '/') == NULL && strchr(name, '\\') == NULL && strcmp(name, "..") != 0,
        "the base name holds a separator or climbs");
  avoidDeviceName(name, sizeof name);
  fitted = fitName(name, strlen(kFolder));
  check(fitted < 0 || strlen(kFolder) + strlen(name) < SFX_PATH_MAX,
        "the fitted name does not fit a Windows path");
  out = fopen("/dev/null", "wb");
  if (out != NULL) {
    extractData(in, &member, out);
    fclose(out);
  }
  fclose(in);
  return 0;
}
