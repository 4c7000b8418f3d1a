/* resources/sfx/stub.c - the self-extractor that heads a self-extracting attachment
 *
 * Run as a program, it finds the ZIP archive appended to its own file, extracts the
 * archive's one member into a private temp folder, opens it with the program
 * registered for its type (asking first unless the type is a known kind of document),
 * asks whether to keep it, and removes its temp files when not. The same source builds as a
 * 32-bit Windows GUI program (mingw-w64, zlib linked in), which is the stub the system
 * writes into attachments, and natively, where tests run it: questions then go to
 * standard output and answers ("y" for yes) come from standard input, and the program
 * that opens a file is named by the SFX_OPENER environment variable (else xdg-open).
 * Failures: one message box (native: one line) and exit status 1.
 * Security: the archive is outside input. Only the last element of the member's name is
 * used, names with "..", control characters or nothing left are refused, the name is
 * judged as Windows will store it (trailing dots and spaces dropped, device names
 * avoided), the temp folder is new and private, the file is created exclusively, a
 * member over the size or ratio limit or larger than the free space is refused before
 * anything is written, sizes and the CRC are checked, and ZIP64, multi-volume and
 * encrypted archives are refused.
 */
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#else
#define _GNU_SOURCE 1
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <zlib.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SFX_CAPTION "Self-extracting file"
#define SFX_PATH_MAX 260
#define SFX_BUFFER 65536

static const char kAskRun[] =
    "The file has been decompressed to '%s' - do you want to run this command now?";
static const char kAskLeave[] =
    "The file has been decompressed to '%s' but there does not seem to be an appropriate "
    "viewer for that type of file - do you want to leave the file where it is?";
static const char kAskKeep[] = "Do you want to keep the file '%s' ?";
static const char kShortened[] = "Filename has been shortened to '%s'";
static const char kFailed[] =
    "Failed to decompress the file data from this program - either this program is corrupt "
    "or there has been a system problem";
static const char kTooLarge[] =
    "The file in this program is larger than this program extracts (%s bytes) - nothing was "
    "extracted";
static const char kNoSpace[] =
    "There is not enough free disk space to extract the file (%s bytes) - nothing was "
    "extracted";

/* Types opened without asking: documents that their viewers show without running
 * anything. Everything else (programs, scripts, shortcuts, installers, consoles and the
 * many types that run or open something) is opened only after the user agrees. */
static const char* const kDocumentTypes[] = {
    "txt", "log", "csv", "rtf", "pdf", "doc", "docx", "xls",  "xlsx", "ppt", "pptx", "odt",
    "ods", "odp", "jpg", "jpeg", "png", "gif", "bmp", "tif",  "tiff", "mp3", "wav",  NULL};

/* Members larger than this are not extracted: a mail attachment never holds more. */
#define SFX_MAX_SIZE (1024UL * 1024UL * 1024UL)
/* Members above the floor that inflate more than the ratio are taken for bombs. */
#define SFX_RATIO_FLOOR (1024UL * 1024UL)
#define SFX_MAX_RATIO 200UL
/* Room left on the disk beside the extracted file. */
#define SFX_SPACE_MARGIN (1024UL * 1024UL)

/* ------------------------------------------------------------------------------------ */
/* Talking to the user                                                                   */

/* Bounded string building without printf, which would pull a large formatter into the
 * Windows program. Each returns 0 when `out` (of `size` bytes) would overflow. */
static int appendText(char* out, size_t size, const char* text) {
  size_t used = strlen(out), add = strlen(text);
  if (used + add >= size) {
    return 0;
  }
  memcpy(out + used, text, add + 1);
  return 1;
}

/* `format` with its one "%s" replaced by `value`. */
static int formatText(char* out, size_t size, const char* format, const char* value) {
  const char* hole = strstr(format, "%s");
  size_t head = hole != NULL ? (size_t)(hole - format) : strlen(format);
  if (head >= size) {
    return 0;
  }
  memcpy(out, format, head);
  out[head] = '\0';
  return hole == NULL || (appendText(out, size, value) && appendText(out, size, hole + 2));
}

/* The decimal digits of `value`. */
static void numberText(char* out, size_t size, unsigned long value) {
  char digits[24];
  size_t n = 0, i;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < sizeof digits);
  for (i = 0; i < n && i + 1 < size; ++i) {
    out[i] = digits[n - 1 - i];
  }
  out[i] = '\0';
}

#ifdef _WIN32
static void tellUser(const char* text) {
  MessageBoxA(NULL, text, SFX_CAPTION, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}
static int askUser(const char* text) {
  return MessageBoxA(NULL, text, SFX_CAPTION, MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) ==
         IDYES;
}
#else
static void tellUser(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}
static int askUser(const char* text) {
  char answer[16];
  printf("%s [y/n]\n", text);
  fflush(stdout);
  if (fgets(answer, sizeof answer, stdin) == NULL) {
    return 0;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}
#endif

static int askAbout(const char* format, const char* path) {
  char text[SFX_PATH_MAX + 400];
  return formatText(text, sizeof text, format, path) && askUser(text);
}

static void tellNumber(const char* format, unsigned long value) {
  char number[24], text[400];
  numberText(number, sizeof number, value);
  if (formatText(text, sizeof text, format, number)) {
    tellUser(text);
  }
}

/* ------------------------------------------------------------------------------------ */
/* Files and folders                                                                     */

#ifdef _WIN32
#define SEEK64 _fseeki64
#define TELL64 _ftelli64
typedef __int64 offset64;
#else
#define SEEK64 fseeko
#define TELL64 ftello
typedef off_t offset64;
#endif

static int ownPath(char* out, size_t size) {
#ifdef _WIN32
  DWORD n = GetModuleFileNameA(NULL, out, (DWORD)size);
  return n > 0 && n < size;
#else
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0 || (size_t)n >= size - 1) {
    return 0;
  }
  out[n] = '\0';
  return 1;
#endif
}

/* Makes a new folder only this user can use; `out` receives its path with a trailing
 * separator. */
static int makePrivateFolder(char* out, size_t size) {
#ifdef _WIN32
  char base[MAX_PATH];
  DWORD n = GetTempPathA(sizeof base, base);
  int attempt;
  if (n == 0 || n >= sizeof base) {
    return 0;
  }
  for (attempt = 0; attempt < 100; ++attempt) {
    unsigned tag = (unsigned)GetTickCount() ^ ((unsigned)GetCurrentProcessId() << 12) ^
                   ((unsigned)attempt * 2654435761u);
    char name[16] = "sfx";
    int digit;
    for (digit = 0; digit < 8; ++digit) {
      name[3 + digit] = "0123456789abcdef"[(tag >> (28 - 4 * digit)) & 15];
    }
    name[11] = '\\';
    name[12] = '\0';
    out[0] = '\0';
    if (!appendText(out, size, base) || !appendText(out, size, name)) {
      return 0;
    }
    /* CreateDirectory fails when the name exists: the folder is always a new one. */
    if (CreateDirectoryA(out, NULL)) {
      return 1;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return 0;
    }
  }
  return 0;
#else
  const char* base = getenv("TMPDIR");
  if (base == NULL || base[0] == '\0') {
    base = "/tmp";
  }
  out[0] = '\0';
  if (!appendText(out, size - 1, base) || !appendText(out, size - 1, "/sfx-XXXXXX")) {
    return 0;
  }
  if (mkdtemp(out) == NULL) {
    return 0;
  }
  strcat(out, "/");
  return 1;
#endif
}

/* True when the folder's disk has room for `size` bytes and the margin. */
static int hasRoomFor(const char* folder, unsigned long size) {
  unsigned long long wanted = (unsigned long long)size + SFX_SPACE_MARGIN;
#ifdef _WIN32
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(folder, &available, NULL, NULL)) {
    return 0;
  }
  return available.QuadPart >= wanted;
#else
  struct statvfs disk;
  if (statvfs(folder, &disk) != 0) {
    return 0;
  }
  return (unsigned long long)disk.f_bavail * disk.f_frsize >= wanted;
#endif
}

static void removeFolder(const char* folder) {
#ifdef _WIN32
  RemoveDirectoryA(folder);
#else
  rmdir(folder);
#endif
}

static int removeFile(const char* path) {
#ifdef _WIN32
  return DeleteFileA(path) != 0;
#else
  return unlink(path) == 0;
#endif
}

/* Creates `path`, failing when anything (file or link) is already there. */
static FILE* createExclusive(const char* path) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  int fd;
  if (h == INVALID_HANDLE_VALUE) {
    return NULL;
  }
  fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return NULL;
  }
  return _fdopen(fd, "wb");
#else
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f;
  if (fd < 0) {
    return NULL;
  }
  f = fdopen(fd, "wb");
  if (f == NULL) {
    close(fd);
  }
  return f;
#endif
}

/* ------------------------------------------------------------------------------------ */
/* The appended archive                                                                  */

static unsigned get16(const unsigned char* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

static unsigned long get32(const unsigned char* p) {
  return (unsigned long)p[0] | ((unsigned long)p[1] << 8) | ((unsigned long)p[2] << 16) |
         ((unsigned long)p[3] << 24);
}

static int readAt(FILE* f, offset64 at, unsigned char* out, size_t size) {
  return SEEK64(f, at, SEEK_SET) == 0 && fread(out, 1, size, f) == size;
}

typedef struct {
  char name[SFX_PATH_MAX];      /* the member's stored name, as stored */
  unsigned method;              /* 0 stored, 8 deflated */
  unsigned long crc;
  unsigned long compressedSize;
  unsigned long size;
  offset64 dataStart;           /* where the member's data starts in this file */
} Member;

/* Finds the archive at the end of `f` and its one member. The true end record is the
 * last "PK\5\6" whose comment reaches the end of the file; the archive may start after
 * any prefix (this program), which the directory's own position tells. */
static int findMember(FILE* f, Member* m) {
  unsigned char tail[22 + 65535];
  unsigned char entry[46];
  unsigned char local[30];
  offset64 size, tailStart, eocd = -1, cdStart, prefix;
  size_t tailSize, i;
  unsigned long cdSize, cdOffset, localOffset;
  unsigned nameLength;

  if (SEEK64(f, 0, SEEK_END) != 0 || (size = TELL64(f)) < 22) {
    return 0;
  }
  tailSize = size < (offset64)sizeof tail ? (size_t)size : sizeof tail;
  tailStart = size - (offset64)tailSize;
  if (!readAt(f, tailStart, tail, tailSize)) {
    return 0;
  }
  for (i = tailSize - 22 + 1; i-- > 0;) {
    if (memcmp(tail + i, "PK\5\6", 4) == 0 && i + 22 + get16(tail + i + 20) == tailSize) {
      eocd = tailStart + (offset64)i;
      break;
    }
  }
  if (eocd < 0) {
    return 0;
  }
  i = (size_t)(eocd - tailStart);
  /* One volume, one entry, no ZIP64 markers. */
  if (get16(tail + i + 4) != 0 || get16(tail + i + 6) != 0 || get16(tail + i + 8) != 1 ||
      get16(tail + i + 10) != 1) {
    return 0;
  }
  cdSize = get32(tail + i + 12);
  cdOffset = get32(tail + i + 16);
  if (cdSize == 0xffffffffUL || cdOffset == 0xffffffffUL || (offset64)cdSize > eocd) {
    return 0;
  }
  /* Offsets count from wherever the archive's writer thought the file began; the
   * directory's true place tells how far that is from here (either way). */
  cdStart = eocd - (offset64)cdSize;
  prefix = cdStart - (offset64)cdOffset;
  if (cdSize < sizeof entry || !readAt(f, cdStart, entry, sizeof entry) ||
      memcmp(entry, "PK\1\2", 4) != 0) {
    return 0;
  }
  if ((get16(entry + 8) & 1) != 0) {
    return 0; /* encrypted */
  }
  m->method = get16(entry + 10);
  m->crc = get32(entry + 16);
  m->compressedSize = get32(entry + 20);
  m->size = get32(entry + 24);
  nameLength = get16(entry + 28);
  localOffset = get32(entry + 42);
  if ((m->method != 0 && m->method != 8) || m->compressedSize == 0xffffffffUL ||
      m->size == 0xffffffffUL || localOffset == 0xffffffffUL || nameLength == 0 ||
      nameLength >= sizeof m->name || 46 + nameLength > cdSize) {
    return 0;
  }
  if (fread(m->name, 1, nameLength, f) != nameLength) {
    return 0;
  }
  m->name[nameLength] = '\0';
  if (prefix + (offset64)localOffset < 0 ||
      !readAt(f, prefix + (offset64)localOffset, local, sizeof local) ||
      memcmp(local, "PK\3\4", 4) != 0) {
    return 0;
  }
  m->dataStart = prefix + (offset64)localOffset + 30 + get16(local + 26) + get16(local + 28);
  return m->dataStart + (offset64)m->compressedSize <= cdStart;
}

/* Copies the member's data into `out`, inflating it, checking its size and CRC. */
static int extractData(FILE* in, const Member* m, FILE* out) {
  unsigned char* input;
  unsigned char* output;
  unsigned long left = m->compressedSize, produced = 0, crc = crc32(0L, Z_NULL, 0);
  z_stream z;
  int status = Z_OK, ok = 1;

  if (SEEK64(in, m->dataStart, SEEK_SET) != 0) {
    return 0;
  }
  memset(&z, 0, sizeof z);
  if (m->method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    return 0;
  }
  input = malloc(SFX_BUFFER);
  output = malloc(SFX_BUFFER);
  if (input == NULL || output == NULL) {
    ok = 0;
  }
  while (ok && left > 0 && status != Z_STREAM_END) {
    size_t want = left < SFX_BUFFER ? (size_t)left : SFX_BUFFER;
    if (fread(input, 1, want, in) != want) {
      ok = 0;
      break;
    }
    left -= (unsigned long)want;
    if (m->method == 0) {
      produced += (unsigned long)want;
      crc = crc32(crc, input, (uInt)want);
      ok = produced <= m->size && fwrite(input, 1, want, out) == want;
      continue;
    }
    z.next_in = input;
    z.avail_in = (uInt)want;
    do {
      size_t got;
      z.next_out = output;
      z.avail_out = SFX_BUFFER;
      status = inflate(&z, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        ok = 0;
        break;
      }
      got = SFX_BUFFER - z.avail_out;
      produced += (unsigned long)got;
      if (produced > m->size || fwrite(output, 1, got, out) != got) {
        ok = 0; /* more than the directory declared: refuse */
        break;
      }
      crc = crc32(crc, output, (uInt)got);
    } while (z.avail_out == 0 && status != Z_STREAM_END);
  }
  if (m->method == 8) {
    ok = ok && status == Z_STREAM_END;
    inflateEnd(&z);
  }
  free(input);
  free(output);
  return ok && produced == m->size && crc == m->crc;
}

/* ------------------------------------------------------------------------------------ */
/* The member's name                                                                     */

static int isSeparator(char c) { return c == '/' || c == '\\'; }

/* Takes the last element of the stored name; refuses names that try to climb out of a
 * folder, hold control characters or leave nothing. */
static int safeBaseName(const char* stored, char* out, size_t size) {
  const char* last = stored;
  const char* p;
  size_t length = 0;
  for (p = stored; *p != '\0'; ++p) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x20 || c == 0x7f) {
      return 0;
    }
    if (isSeparator(*p)) {
      if (length == 2 && p[-1] == '.' && p[-2] == '.') {
        return 0;
      }
      length = 0;
      last = p + 1;
    } else {
      ++length;
    }
  }
  if (isSeparator(stored[0]) || (stored[0] != '\0' && stored[1] == ':') || *last == '\0' ||
      strcmp(last, ".") == 0 || strcmp(last, "..") == 0 || strlen(last) >= size) {
    return 0;
  }
  strcpy(out, last);
  return 1;
}

/* Replaces characters Windows does not allow in a file name, and shortens the name,
 * keeping its type, when folder + name would not fit in a Windows path. True when the
 * name changed in length (the user is told). */
static int fitName(char* name, size_t folderLength) {
  static const char kForbidden[] = "<>:\"|?*";
  size_t length = strlen(name), room, cut;
  char* dot;
  char extension[16] = "";
  for (dot = name; *dot != '\0'; ++dot) {
    if (strchr(kForbidden, *dot) != NULL) {
      *dot = '_';
    }
  }
  if (folderLength + length < SFX_PATH_MAX) {
    return 0;
  }
  room = SFX_PATH_MAX - 1 - folderLength;
  dot = strrchr(name, '.');
  if (dot != NULL && strlen(dot) < sizeof extension && strlen(dot) < room) {
    strcpy(extension, dot);
    *dot = '\0';
  }
  if (room < strlen(extension) + 1) {
    return -1;
  }
  cut = room - strlen(extension);
  while (cut > 1 && ((unsigned char)name[cut] & 0xc0) == 0x80) {
    --cut; /* never split a UTF-8 sequence */
  }
  name[cut] = '\0';
  strcat(name, extension);
  return 1;
}

/* Windows drops trailing dots and spaces from a file name when it creates or runs the
 * file ("evil.exe. " is stored as "evil.exe"): use the name it will store, so that what
 * is judged is what is opened. False when nothing is left. */
static int dropTrailingDotsAndSpaces(char* name) {
  size_t length = strlen(name);
  while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) {
    name[--length] = '\0';
  }
  return length > 0;
}

/* True when the `length` characters at `text` are `lower` (lower case) in any case. */
static int sameLetters(const char* text, size_t length, const char* lower) {
  size_t i;
  if (strlen(lower) != length) {
    return 0;
  }
  for (i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = (char)(c - 'A' + 'a');
    }
    if (c != lower[i]) {
      return 0;
    }
  }
  return 1;
}

/* Windows opens a device for CON, NUL, COM1, CONIN$... whatever the type after the dot. */
static void avoidDeviceName(char* name, size_t size) {
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$", NULL};
  static const char* const kNumbered[] = {"com", "lpt", NULL};
  size_t stem = strcspn(name, ".");
  int device = 0, i;
  for (i = 0; kDevices[i] != NULL; ++i) {
    device = device || sameLetters(name, stem, kDevices[i]);
  }
  for (i = 0; kNumbered[i] != NULL; ++i) {
    device = device || (stem == 4 && sameLetters(name, 3, kNumbered[i]) && name[3] >= '1' &&
                        name[3] <= '9');
  }
  if (device && strlen(name) + 1 < size) {
    memmove(name + 1, name, strlen(name) + 1);
    name[0] = '_';
  }
}

static int isKnownDocument(const char* name) {
  const char* dot = strrchr(name, '.');
  int i;
  if (dot == NULL) {
    return 0;
  }
  for (i = 0; kDocumentTypes[i] != NULL; ++i) {
    if (sameLetters(dot + 1, strlen(dot + 1), kDocumentTypes[i])) {
      return 1;
    }
  }
  return 0;
}

/* Refuses, telling the user, a member too large to extract or that inflates like a bomb. */
static int isWithinLimits(const Member* m) {
  if (m->size > SFX_MAX_SIZE ||
      (m->size > SFX_RATIO_FLOOR && m->size / SFX_MAX_RATIO > m->compressedSize)) {
    tellNumber(kTooLarge, m->size);
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------------------------------ */
/* Opening the extracted file                                                            */

/* Opens (or runs) `path` with the program registered for it; 0 when there is none. */
static int openFile(const char* path, const char* folder) {
#ifdef _WIN32
  INT_PTR result = (INT_PTR)ShellExecuteA(NULL, "open", path, NULL, folder, SW_SHOWNORMAL);
  return result > 32;
#else
  const char* opener = getenv("SFX_OPENER");
  char* argv[3];
  pid_t pid;
  int status = 0;
  extern char** environ;
  (void)folder;
  if (opener == NULL || opener[0] == '\0') {
    opener = "xdg-open";
  }
  argv[0] = (char*)opener;
  argv[1] = (char*)path;
  argv[2] = NULL;
  if (posix_spawnp(&pid, opener, NULL, NULL, argv, environ) != 0) {
    return 0;
  }
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

/* ------------------------------------------------------------------------------------ */

static int fail(const char* folder, const char* file) {
  if (file != NULL) {
    removeFile(file);
  }
  if (folder != NULL) {
    removeFolder(folder);
  }
  tellUser(kFailed);
  return 1;
}

static int run(void) {
  char self[SFX_PATH_MAX * 4], folder[SFX_PATH_MAX], name[SFX_PATH_MAX];
  char path[SFX_PATH_MAX + 8], text[SFX_PATH_MAX + 200];
  Member member;
  FILE* in;
  FILE* out;
  int fitted, kept, done;

  if (!ownPath(self, sizeof self) || (in = fopen(self, "rb")) == NULL) {
    return fail(NULL, NULL);
  }
  if (!findMember(in, &member) || !safeBaseName(member.name, name, sizeof name) ||
      !dropTrailingDotsAndSpaces(name)) {
    fclose(in);
    return fail(NULL, NULL);
  }
  if (!isWithinLimits(&member)) {
    fclose(in);
    return 1;
  }
  if (!makePrivateFolder(folder, sizeof folder)) {
    fclose(in);
    return fail(NULL, NULL);
  }
  if (!hasRoomFor(folder, member.size)) {
    fclose(in);
    removeFolder(folder);
    tellNumber(kNoSpace, member.size);
    return 1;
  }
  avoidDeviceName(name, sizeof name);
  fitted = fitName(name, strlen(folder));
  /* Shortening may leave a dot or space at the end of a name without a type. */
  if (fitted < 0 || !dropTrailingDotsAndSpaces(name)) {
    fclose(in);
    return fail(folder, NULL);
  }
  path[0] = '\0';
  if (!appendText(path, sizeof path, folder) || !appendText(path, sizeof path, name) ||
      (out = createExclusive(path)) == NULL) {
    fclose(in);
    return fail(folder, NULL);
  }
  done = extractData(in, &member, out);
  fclose(in);
  if (fclose(out) != 0 || !done) {
    return fail(folder, path);
  }
  if (fitted > 0 && formatText(text, sizeof text, kShortened, name)) {
    tellUser(text);
  }

  if (!isKnownDocument(name)) {
    if (askAbout(kAskRun, path)) {
      openFile(path, folder);
    }
    kept = askAbout(kAskKeep, path);
  } else if (openFile(path, folder)) {
    kept = askAbout(kAskKeep, path);
  } else {
    kept = askAbout(kAskLeave, path);
  }
  if (!kept) {
    removeFile(path);
    removeFolder(folder);
  }
  return 0;
}

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;
  return run();
}
#else
int main(void) { return run(); }
#endif
