// platform/zipkit/zipkit.cpp - the ZIP kit's operations over libzip
//
// Zipping feeds libzip from a source callback of our own (a file we opened, or the
// caller's read callback), so that a failure to read the data is told apart from a
// failure to write the archive. A member of at most kWholeMemberBytes is read ahead
// whole and deflated here by libdeflate, which is two to three times as fast as zlib;
// the source then tells libzip it holds Deflate data, which libzip writes as it is. A
// larger member goes through libzip's streaming Deflate (zlib), what was read ahead
// replayed first, so that memory stays flat whatever the size.
// Extraction of a Deflate member of at most kWholeMemberBytes reads its raw stream,
// inflates it with libdeflate into a buffer of the declared size and checks the CRC
// itself; any other member is read through libzip, which checks the CRC and the declared
// size at the end. Either way the bytes go to a sink: a temp file in the target's folder
// renamed into place, the caller's write callback, or the caller's vector (a whole
// member inflated straight into it).
// Beneath: libzip (zip_open, zip_source_function, zip_fopen_index), libdeflate, POSIX
// files.
// Failures: kit codes (zipkit.h); a failed Linux call also writes one platform
// diagnostic naming the call, the path and the error.
// Security: member names pass checkMemberName; only regular members are extracted;
// output files are created with O_EXCL and never opened through a link; their mode is
// what the process's umask (or the folder's default access list) makes of 0666, as for
// any file a program creates.

#include "platform/zipkit/zipkit.h"
#include "platform/zipkit/zipkit_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/win/path.h"

#include <libdeflate.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <vector>

namespace platform::zipkit {
namespace {

// ---------------------------------------------------------------------------------------
// Process and thread state

struct ProcessState {
  std::atomic<bool> zipReady{false};
  std::atomic<bool> unzipReady{false};
};

ProcessState &processState() {
  static ProcessState state;
  return state;
}

constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Bytes a thread keeps between members: grown to fit, never shrunk, never cleared (the
// user writes before it reads). Pages never written are never faulted in.
class KeptBytes {
public:
  // At least `size` bytes; null when memory runs out.
  BYTE *fit(std::size_t size) {
    if (size > capacity_ || !data_) {
      data_.reset(new (std::nothrow) BYTE[std::max<std::size_t>(size, 1)]);
      capacity_ = data_ ? size : 0;
    }
    return data_.get();
  }

private:
  std::unique_ptr<BYTE[]> data_;
  std::size_t capacity_ = 0;
};

struct CompressorFree {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// The largest raw Deflate stream of a whole member: libdeflate's bound for any of its
// compressors over kWholeMemberBytes (stored blocks of incompressible data included).
std::size_t wholeDeflatedRoom() {
  static const std::size_t room = libdeflate_deflate_compress_bound(nullptr, kWholeMemberBytes);
  return room;
}

// Per-thread state of both halves; the copy buffer is the streaming extraction's working
// memory, so that memory use does not grow with the member's size. Whole members use
// the kept buffers below, each half its own (an extraction's write callback may zip on
// the same thread): at most kWholeMemberBytes of data and its Deflate stream each.
struct ThreadState {
  int zipDepth = 0;
  int unzipDepth = 0;
  bool zipReady = false;
  bool unzipReady = false;
  std::vector<BYTE> buffer;
  KeptBytes zipData;
  KeptBytes zipDeflated;
  KeptBytes unzipDeflated;
  KeptBytes unzipData;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  int compressorLevel = 0;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
};

ThreadState &threadState() {
  thread_local ThreadState state;
  return state;
}

enum class Half { Zip, Unzip };

bool processReady(Half half) {
  const ProcessState &state = processState();
  return half == Half::Zip ? state.zipReady.load() : state.unzipReady.load();
}

// Sets up the thread state of `half` when missing; kKitNotInitialised without the
// process state.
int ensureThreadState(Half half) {
  if (!processReady(half)) {
    return kKitNotInitialised;
  }
  ThreadState &state = threadState();
  bool &ready = half == Half::Zip ? state.zipReady : state.unzipReady;
  if (!ready) {
    if (half == Half::Unzip) {
      state.buffer.resize(kCopyBufferSize);
    }
    ready = true;
  }
  return kKitOk;
}

bool threadInit(Half half) {
  if (ensureThreadState(half) != kKitOk) {
    return false;
  }
  ThreadState &state = threadState();
  ++(half == Half::Zip ? state.zipDepth : state.unzipDepth);
  return true;
}

void threadEnd(Half half) {
  ThreadState &state = threadState();
  int &depth = half == Half::Zip ? state.zipDepth : state.unzipDepth;
  if (depth > 0) {
    --depth;
  }
}

void reportOsFailure(const char *call, const std::string &path, int err) {
  std::string line = "zipkit: ";
  line += path;
  line += ": ";
  line += call;
  line += ": ";
  line += std::error_code(err, std::generic_category()).message();
  diagnostic(line);
}

// The POSIX path for a path as the system writes it (drive, UNC, backslashes); false
// when it does not resolve.
bool nativePath(const std::string &path, std::string *out) {
  if (path.empty()) {
    return false;
  }
  auto resolved = platform::win::resolvePath(path);
  if (!resolved) {
    diagnostic("zipkit: " + path + ": resolve: " + resolved.detail());
    return false;
  }
  *out = std::move(resolved.value());
  return true;
}

std::string folderOf(const std::string &path) {
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) {
    return ".";
  }
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// ---------------------------------------------------------------------------------------
// Zipping

// The data of the one member being added: a file we opened or the caller's callback.
struct SourceContext {
  int fd = -1;
  ReadProc read = nullptr;
  void *readUser = nullptr;
  std::string path; // file source: for diagnostics
  bool sizeKnown = false;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  bool opened = false;
  bool finished = false;
  bool sourceFailed = false; // the data could not be read (not an archive failure)
  zip_error_t error{};
  // Bytes given to libzip before any further read: the data read ahead, or (deflated)
  // its whole Deflate stream, which is then all there is.
  const BYTE *pending = nullptr;
  std::size_t pendingSize = 0;
  std::size_t pendingAt = 0;
  bool deflated = false;
  std::uint64_t dataSize = 0; // deflated: the data's size and CRC
  std::uint32_t crc = 0;
};

// Bounds a callback that keeps answering "more" without giving any bytes.
constexpr int kMaxEmptyReads = 1000;

zip_int64_t readFromCallback(SourceContext &ctx, BYTE *data, zip_uint64_t length) {
  int emptyReads = 0;
  while (!ctx.finished) {
    DWORD size = static_cast<DWORD>(length > (1u << 20) ? (1u << 20) : length);
    int status = ctx.read(ctx.readUser, data, &size);
    if (status == kStreamFailed || (status != kStreamMore && status != kStreamLast) ||
        size > length) {
      ctx.sourceFailed = true;
      zip_error_set(&ctx.error, ZIP_ER_READ, 0);
      return -1;
    }
    if (status == kStreamLast) {
      ctx.finished = true;
    }
    if (size > 0) {
      return size;
    }
    if (++emptyReads > kMaxEmptyReads) {
      ctx.sourceFailed = true;
      zip_error_set(&ctx.error, ZIP_ER_READ, 0);
      return -1;
    }
  }
  return 0;
}

zip_int64_t readFromFile(SourceContext &ctx, BYTE *data, zip_uint64_t length) {
  for (;;) {
    ssize_t got = ::read(ctx.fd, data, length > SSIZE_MAX ? SSIZE_MAX : length);
    if (got >= 0) {
      return got;
    }
    if (errno == EINTR) {
      continue;
    }
    int err = errno;
    reportOsFailure("read", ctx.path, err);
    ctx.sourceFailed = true;
    zip_error_set(&ctx.error, ZIP_ER_READ, err);
    return -1;
  }
}

zip_int64_t sourceCallback(void *user, void *data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto &ctx = *static_cast<SourceContext *>(user);
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    // A stream cannot be replayed; a file could, but libzip reads each source once.
    if (ctx.opened) {
      zip_error_set(&ctx.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
    }
    ctx.opened = true;
    return 0;
  case ZIP_SOURCE_READ:
    if (ctx.pendingAt < ctx.pendingSize) {
      std::size_t size = static_cast<std::size_t>(
          std::min<zip_uint64_t>(length, ctx.pendingSize - ctx.pendingAt));
      std::memcpy(data, ctx.pending + ctx.pendingAt, size);
      ctx.pendingAt += size;
      return static_cast<zip_int64_t>(size);
    }
    if (ctx.deflated) {
      return 0;
    }
    return ctx.read != nullptr ? readFromCallback(ctx, static_cast<BYTE *>(data), length)
                               : readFromFile(ctx, static_cast<BYTE *>(data), length);
  case ZIP_SOURCE_CLOSE: return 0;
  case ZIP_SOURCE_STAT: {
    auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &ctx.error);
    if (st == nullptr) {
      return -1;
    }
    zip_stat_init(st);
    st->mtime = ctx.mtime;
    st->valid |= ZIP_STAT_MTIME;
    if (ctx.deflated) {
      st->size = ctx.dataSize;
      st->comp_size = ctx.pendingSize;
      st->crc = ctx.crc;
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                   ZIP_STAT_ENCRYPTION_METHOD;
    } else if (ctx.sizeKnown) {
      st->size = ctx.size;
      st->valid |= ZIP_STAT_SIZE;
    }
    return sizeof(*st);
  }
  case ZIP_SOURCE_ERROR: return zip_error_to_data(&ctx.error, data, length);
  case ZIP_SOURCE_FREE: return 0;
  case ZIP_SOURCE_SUPPORTS:
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                          ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
  default: zip_error_set(&ctx.error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

// Reads the member's data ahead into the thread's buffer until it ends or passes
// kWholeMemberBytes. When it ended within that, deflates it here at `level` and makes
// `ctx` a source of that Deflate stream; otherwise `ctx` replays what was read ahead
// before reading on, for libzip's own Deflate. Without memory for that, libzip's Deflate
// does it all, as it did before.
int deflateWhole(SourceContext &ctx, int level) {
  ThreadState &state = threadState();
  constexpr std::size_t room = kWholeMemberBytes + 1;
  BYTE *data = state.zipData.fit(room);
  if (data == nullptr) {
    return kKitOk;
  }
  std::size_t size = 0;
  while (size < room && !ctx.finished) {
    zip_int64_t got = ctx.read != nullptr ? readFromCallback(ctx, data + size, room - size)
                                          : readFromFile(ctx, data + size, room - size);
    if (got < 0) {
      return ctx.read != nullptr ? kKitCallbackFailed : kKitSourceUnreadable;
    }
    if (got == 0) {
      ctx.finished = true; // a file's end; a callback gives 0 only after its last part
    }
    size += static_cast<std::size_t>(got);
  }
  ctx.pending = data;
  ctx.pendingSize = size;
  if (!ctx.finished || size > kWholeMemberBytes) {
    return kKitOk;
  }
  if (!state.compressor || state.compressorLevel != level) {
    state.compressor.reset(libdeflate_alloc_compressor(level));
    state.compressorLevel = level;
  }
  BYTE *deflated = state.zipDeflated.fit(wholeDeflatedRoom());
  if (!state.compressor || deflated == nullptr) {
    return kKitOk;
  }
  // Within the bound this always fits: incompressible data becomes stored blocks, a few
  // bytes over its size, as zlib makes them (libzip keeps Deflate then too). Should it
  // not, the replay goes through libzip's Deflate.
  std::size_t deflatedSize =
      libdeflate_deflate_compress(state.compressor.get(), data, size, deflated, wholeDeflatedRoom());
  if (deflatedSize == 0) {
    return kKitOk;
  }
  ctx.deflated = true;
  ctx.dataSize = size;
  ctx.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, size));
  ctx.pending = deflated;
  ctx.pendingSize = deflatedSize;
  return kKitOk;
}

// The bytes libzip wrote into a buffer source that outlived its archive (kept).
int takeBufferBytes(zip_source_t *source, std::vector<BYTE> *out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(source) != 0) {
    return kitErrorFromLibzip(zip_error_code_zip(zip_source_error(source)));
  }
  out->resize(static_cast<std::size_t>(st.size));
  zip_int64_t got = out->empty() ? 0 : zip_source_read(source, out->data(), out->size());
  zip_source_close(source);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    out->clear();
    return kKitInternal;
  }
  return kKitOk;
}

// Opens a new archive: on the file `nativeArchivePath`, or (in memory) on a buffer
// source that `*kept` then holds with a reference of its own.
zip_t *openForWriting(const std::string &nativeArchivePath, bool inMemory, zip_source_t **kept,
                      int *error) {
  if (!inMemory) {
    return zip_open(nativeArchivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, error);
  }
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &openError);
  if (buffer == nullptr) {
    *error = zip_error_code_zip(&openError);
    zip_error_fini(&openError);
    return nullptr;
  }
  zip_source_keep(buffer); // ours, beside the archive's
  zip_t *archive = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &openError);
  if (archive == nullptr) {
    *error = zip_error_code_zip(&openError);
    zip_source_free(buffer); // the failed open gave the archive's reference back
    zip_source_free(buffer);
    zip_error_fini(&openError);
    return nullptr;
  }
  zip_error_fini(&openError);
  *kept = buffer;
  return archive;
}

// Writes a new archive holding one member from `ctx`: at `archivePath`, or into
// `*memoryOut` when that is given.
int writeArchive(const std::string &archivePath, const std::string &memberName, SourceContext &ctx,
                 const ZipOptions &options, std::vector<BYTE> *memoryOut = nullptr) {
  if ((archivePath.empty() && memoryOut == nullptr) || options.level < 0 || options.level > 9) {
    return kKitBadArgument;
  }
  if (checkMemberName(memberName, nullptr) != kKitOk) {
    return kKitUnsafeName;
  }
  if (options.message != nullptr &&
      options.message(options.messageUser, kMessageAdding, memberName.c_str()) != 1) {
    return kKitCallbackFailed;
  }
  std::string native;
  if (memoryOut == nullptr && !nativePath(archivePath, &native)) {
    return kKitArchiveWrite;
  }
  zip_error_init(&ctx.error);
  int openError = 0;
  zip_source_t *buffer = nullptr;
  zip_t *archive = openForWriting(native, memoryOut != nullptr, &buffer, &openError);
  if (archive == nullptr) {
    zip_error_fini(&ctx.error);
    return kitErrorFromLibzip(openError);
  }
  // Frees the kept buffer source on every way out.
  std::unique_ptr<zip_source_t, void (*)(zip_source_t *)> keptBuffer(buffer, [](zip_source_t *s) {
    if (s != nullptr) {
      zip_source_free(s);
    }
  });
  auto discard = [&](int code) {
    zip_discard(archive);
    zip_error_fini(&ctx.error);
    return code;
  };
  // A file's size decides at once; a stream's only when read.
  if (options.level > 0 && !(ctx.sizeKnown && ctx.size > kWholeMemberBytes)) {
    int code = deflateWhole(ctx, options.level);
    if (code != kKitOk) {
      return discard(code);
    }
  }
  zip_error_t sourceError;
  zip_error_init(&sourceError);
  zip_source_t *source = zip_source_function_create(sourceCallback, &ctx, &sourceError);
  if (source == nullptr) {
    int code = kitErrorFromLibzip(zip_error_code_zip(&sourceError));
    zip_error_fini(&sourceError);
    return discard(code);
  }
  zip_error_fini(&sourceError);
  zip_int64_t index = zip_file_add(archive, memberName.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return discard(kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive))));
  }
  zip_int32_t method = options.level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method,
                               static_cast<zip_uint32_t>(options.level)) != 0) {
    return discard(kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive))));
  }
  if (zip_close(archive) != 0) {
    int code = ctx.sourceFailed ? (ctx.read != nullptr ? kKitCallbackFailed : kKitSourceUnreadable)
                                : kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive)));
    return discard(code);
  }
  zip_error_fini(&ctx.error);
  return memoryOut != nullptr ? takeBufferBytes(keptBuffer.get(), memoryOut) : kKitOk;
}

// ---------------------------------------------------------------------------------------
// Unzipping

class Archive {
public:
  Archive() = default;
  Archive(const Archive &) = delete;
  Archive &operator=(const Archive &) = delete;
  ~Archive() {
    if (archive_ != nullptr) {
      zip_discard(archive_);
    }
  }

  int open(const std::string &path) {
    std::string native;
    if (!nativePath(path, &native)) {
      return path.empty() ? kKitBadArgument : kKitArchiveOpen;
    }
    int error = 0;
    // No ZIP_CHECKCONS: it refuses archives whose local headers carry zero sizes beside a
    // data descriptor (bsdtar, streaming writers), which every other reader accepts. The
    // central directory is what extraction trusts; names, kind, size and CRC are still
    // checked member by member.
    archive_ = zip_open(native.c_str(), ZIP_RDONLY, &error);
    return archive_ == nullptr ? kitErrorFromLibzip(error) : kKitOk;
  }
  // The archive held in `bytes` (not copied: they must outlive the archive).
  int openBuffer(std::span<const BYTE> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source != nullptr) {
      archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
      if (archive_ == nullptr) {
        zip_source_free(source); // a failed open leaves the source with us
      }
    }
    int code = archive_ == nullptr ? kitErrorFromLibzip(zip_error_code_zip(&error)) : kKitOk;
    zip_error_fini(&error);
    return code;
  }
  zip_t *get() const { return archive_; }

private:
  zip_t *archive_ = nullptr;
};

class MemberFile {
public:
  explicit MemberFile(zip_file_t *file) : file_(file) {}
  MemberFile(const MemberFile &) = delete;
  MemberFile &operator=(const MemberFile &) = delete;
  ~MemberFile() {
    if (file_ != nullptr) {
      zip_fclose(file_);
    }
  }
  zip_file_t *get() const { return file_; }

private:
  zip_file_t *file_;
};

constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kUnixFolder = 0040000;
constexpr zip_uint32_t kUnixLink = 0120000;
constexpr zip_uint32_t kUnixFifo = 0010000;
constexpr zip_uint32_t kDosFolder = 0x10;
constexpr zip_uint32_t kDosReparsePoint = 0x400;

MemberKind memberKind(const std::string &name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    return MemberKind::Folder;
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    zip_uint32_t type = (attributes >> 16) & kUnixTypeMask;
    switch (type) {
    case 0:
    case kUnixRegular:
    case kUnixFifo: // Info-ZIP records data zipped from a pipe with the pipe's mode
      return MemberKind::File;
    case kUnixFolder: return MemberKind::Folder;
    case kUnixLink: return MemberKind::Link;
    default: return MemberKind::Other;
    }
  }
  // DOS, NTFS and the rest keep MS-DOS attributes in the low byte.
  if ((attributes & kDosReparsePoint) != 0) {
    return MemberKind::Link;
  }
  return (attributes & kDosFolder) != 0 ? MemberKind::Folder : MemberKind::File;
}

bool hasControlByte(const char *name) {
  for (; *name != '\0'; ++name) {
    auto byte = static_cast<unsigned char>(*name);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

int readMemberInfo(zip_t *archive, int index, MemberInfo *info) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (index < 0 || index >= count) {
    return kKitNoMember;
  }
  auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  if (zip_stat_index(archive, at, 0, &st) != 0) {
    return kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive)));
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, at, 0, &opsys, &attributes) != 0) {
    return kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive)));
  }
  info->name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
  // libzip reads a name holding control bytes as CP437 and turns them into printable
  // symbols; keep such a name as stored, so that the name check sees what is there.
  const char *raw = zip_get_name(archive, at, ZIP_FL_ENC_RAW);
  if (raw != nullptr && hasControlByte(raw)) {
    info->name = raw;
  }
  info->flags = 0;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
    info->flags |= kMemberEncrypted;
  }
  info->kind = memberKind(info->name, opsys, attributes);
  info->size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  info->compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  info->crc = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
  return kKitOk;
}

// Where extracted bytes go. A sink that holds memory of its own may offer it for a member
// extracted whole (`whole`), which is then inflated straight into it; `dropWhole` says
// that what was inflated there is not to be kept.
class Sink {
public:
  virtual ~Sink() = default;
  virtual int write(const BYTE *data, std::size_t size) = 0;
  virtual BYTE *whole(std::size_t) { return nullptr; }
  virtual void dropWhole() {}
};

// Names tried for a temp file before giving up (each taken name is skipped).
constexpr int kTempNameAttempts = 100;

// A temp file beside the target that replaces the target on commit, or is removed.
class TempFileSink : public Sink {
public:
  explicit TempFileSink(std::string target) : target_(std::move(target)) {}
  TempFileSink(const TempFileSink &) = delete;
  TempFileSink &operator=(const TempFileSink &) = delete;
  ~TempFileSink() override {
    if (!tempPath_.empty()) {
      fd_.reset();
      ::unlink(tempPath_.c_str());
    }
  }

  int create() {
    static std::atomic<unsigned> counter{0};
    std::string folder = folderOf(target_);
    std::string name;
    int fd = -1;
    int err = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0 && err == EEXIST; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, "%x-%x-%lx", static_cast<unsigned>(::getpid()),
                    counter.fetch_add(1), static_cast<unsigned long>(std::time(nullptr)));
      name = folder + "/.zipkit-" + suffix;
      // O_EXCL: never an existing file or link. Mode 0666 under the umask, as the file
      // the caller would have made itself.
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
      reportOsFailure("open", name, err);
      return kKitOutputWrite;
    }
    fd_.reset(fd);
    tempPath_ = name;
    return kKitOk;
  }

  int write(const BYTE *data, std::size_t size) override {
    while (size > 0) {
      ssize_t put = ::write(fd_.get(), data, size);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        reportOsFailure("write", tempPath_, put < 0 ? errno : EIO);
        return kKitOutputWrite;
      }
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return kKitOk;
  }

  int commit() {
    if (::close(fd_.release()) != 0) {
      reportOsFailure("close", tempPath_, errno);
      return kKitOutputWrite;
    }
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
      reportOsFailure("rename", target_, errno);
      return kKitOutputWrite;
    }
    tempPath_.clear();
    return kKitOk;
  }

private:
  std::string target_;
  std::string tempPath_;
  platform::UniqueFd fd_;
};

class VectorSink : public Sink {
public:
  explicit VectorSink(std::vector<BYTE> *bytes) : bytes_(bytes) { bytes_->clear(); }
  int write(const BYTE *data, std::size_t size) override {
    try {
      bytes_->insert(bytes_->end(), data, data + size);
    } catch (const std::bad_alloc &) {
      return kKitNoMemory;
    }
    return kKitOk;
  }
  BYTE *whole(std::size_t size) override {
    try {
      bytes_->resize(size);
    } catch (const std::bad_alloc &) {
      return nullptr; // the kit's own buffer, then write
    }
    return bytes_->data();
  }
  void dropWhole() override { bytes_->clear(); }

private:
  std::vector<BYTE> *bytes_;
};

class CallbackSink : public Sink {
public:
  CallbackSink(WriteProc write, void *user) : write_(write), user_(user) {}
  int write(const BYTE *data, std::size_t size) override {
    return write_(user_, data, static_cast<DWORD>(size)) == kStreamMore ? kKitOk
                                                                        : kKitCallbackFailed;
  }

private:
  WriteProc write_;
  void *user_;
};

// Checks member `index` of an open archive for extraction: safe name, regular file,
// not encrypted, within the limit. `baseName` receives the name's last element.
int checkExtractable(zip_t *archive, int index, const ExtractOptions &options, MemberInfo *info,
                     std::string *baseName) {
  int code = readMemberInfo(archive, index, info);
  if (code != kKitOk) {
    return code;
  }
  if (checkMemberName(info->name, baseName) != kKitOk) {
    return kKitUnsafeName;
  }
  if (info->kind != MemberKind::File) {
    return kKitNotRegularFile;
  }
  if ((info->flags & kMemberEncrypted) != 0) {
    return kKitEncrypted;
  }
  return info->size > options.maxSize ? kKitTooLarge : kKitOk;
}

// True when member `index` is extracted whole: unencrypted Deflate of at most
// kWholeMemberBytes whose declared stream fits the kept buffer.
bool extractsWhole(zip_t *archive, int index, const MemberInfo &info) {
  if (info.size > kWholeMemberBytes || info.compressedSize > wholeDeflatedRoom()) {
    return false;
  }
  zip_stat_t st;
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return false;
  }
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC | ZIP_STAT_SIZE;
  return (st.valid & kNeeded) == kNeeded && st.comp_method == ZIP_CM_DEFLATE &&
         st.encryption_method == ZIP_EM_NONE;
}

// copyWholeMember's answer when the member is to be read the streaming way.
constexpr int kStreamInstead = -1;

// Extracts a member that extractsWhole accepts: its raw stream read as far as it goes
// (never past the declared compressed size), inflated into exactly the declared size, the
// CRC checked, then handed to `sink` at once (or inflated into the sink's own memory). A stream that does not read or inflate
// whole into the declared size (damaged, cut short, longer or shorter than declared, a
// compressed size running past the archive's end) answers kStreamInstead before the sink
// kept anything (memory it offered is dropped), so that the streaming copy gives the code it always gave: libzip over
// zlib tells these apart (a cut stream ends in a CRC error, a whole stream whose declared
// compressed size runs on still extracts).
int copyWholeMember(zip_t *archive, int index, const MemberInfo &info, Sink &sink) {
  ThreadState &state = threadState();
  const std::size_t room = wholeDeflatedRoom();
  BYTE *raw = state.unzipDeflated.fit(room);
  if (!state.decompressor) {
    state.decompressor.reset(libdeflate_alloc_decompressor());
  }
  if (raw == nullptr || !state.decompressor) {
    return kStreamInstead;
  }
  MemberFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED));
  if (file.get() == nullptr) {
    return kStreamInstead;
  }
  std::size_t rawSize = 0;
  while (rawSize < room) {
    zip_int64_t got = zip_fread(file.get(), raw + rawSize, room - rawSize);
    if (got < 0) {
      return kStreamInstead;
    }
    if (got == 0) {
      break;
    }
    rawSize += static_cast<std::size_t>(got);
  }
  BYTE *direct = info.size > 0 ? sink.whole(static_cast<std::size_t>(info.size)) : nullptr;
  BYTE *data = direct != nullptr ? direct : state.unzipData.fit(kWholeMemberBytes);
  if (data == nullptr) {
    return kStreamInstead;
  }
  std::size_t used = 0;
  std::size_t size = 0;
  libdeflate_result result = libdeflate_deflate_decompress_ex(
      state.decompressor.get(), raw, rawSize, data, static_cast<std::size_t>(info.size), &used,
      &size);
  if (result != LIBDEFLATE_SUCCESS || size != info.size) {
    if (direct != nullptr) {
      sink.dropWhole();
    }
    return kStreamInstead;
  }
  if (static_cast<std::uint32_t>(libdeflate_crc32(0, data, size)) != info.crc) {
    if (direct != nullptr) {
      sink.dropWhole();
    }
    return kKitCrc;
  }
  return size == 0 || direct != nullptr ? kKitOk : sink.write(data, size);
}

// Copies a checked member into `sink`, stopping at the limit and at the declared size.
int copyMember(zip_t *archive, int index, const MemberInfo &info, const ExtractOptions &options,
               Sink &sink) {
  if (extractsWhole(archive, index, info)) {
    int code = copyWholeMember(archive, index, info, sink);
    if (code != kStreamInstead) {
      return code;
    }
  }
  MemberFile file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (file.get() == nullptr) {
    return kitErrorFromLibzip(zip_error_code_zip(zip_get_error(archive)));
  }
  std::vector<BYTE> &buffer = threadState().buffer;
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      return kitErrorFromLibzip(zip_error_code_zip(zip_file_get_error(file.get())));
    }
    if (got == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(got);
    if (total > options.maxSize) {
      return kKitTooLarge;
    }
    if (total > info.size) {
      return kKitCorrupt; // more data than the directory declared
    }
    int code = sink.write(buffer.data(), static_cast<std::size_t>(got));
    if (code != kKitOk) {
      return code;
    }
  }
  return total == info.size ? kKitOk : kKitCorrupt;
}

int extractToFile(const std::string &archivePath, int index, const std::string *targetPath,
                  const std::string *folder, std::string *extractedPath,
                  const ExtractOptions &options) {
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  Archive archive;
  if ((code = archive.open(archivePath)) != kKitOk) {
    return code;
  }
  MemberInfo info;
  std::string baseName;
  if ((code = checkExtractable(archive.get(), index, options, &info, &baseName)) != kKitOk) {
    return code;
  }
  // The caller's form of the path written, and its POSIX form.
  std::string target;
  if (targetPath != nullptr) {
    target = *targetPath;
  } else {
    target = *folder;
    if (target.back() != '/' && target.back() != '\\') {
      target += target.find('\\') != std::string::npos ? '\\' : '/';
    }
    target += baseName;
  }
  std::string native;
  if (!nativePath(target, &native)) {
    return kKitOutputWrite;
  }
  TempFileSink sink(native);
  if ((code = sink.create()) != kKitOk) {
    return code;
  }
  if ((code = copyMember(archive.get(), index, info, options, sink)) != kKitOk) {
    return code;
  }
  if ((code = sink.commit()) != kKitOk) {
    return code;
  }
  if (extractedPath != nullptr) {
    *extractedPath = target;
  }
  return kKitOk;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Public operations

bool zipProcessInit(HINSTANCE) {
  processState().zipReady.store(true);
  return true;
}

bool unzipProcessInit(HINSTANCE) {
  processState().unzipReady.store(true);
  return true;
}

void zipProcessEnd() { processState().zipReady.store(false); }
void unzipProcessEnd() { processState().unzipReady.store(false); }

bool zipThreadInit() { return threadInit(Half::Zip); }
bool unzipThreadInit() { return threadInit(Half::Unzip); }
void zipThreadEnd() { threadEnd(Half::Zip); }
void unzipThreadEnd() { threadEnd(Half::Unzip); }

int zipFile(const std::string &archivePath, const std::string &sourcePath,
            const std::string &memberName, const ZipOptions &options) {
  int code = ensureThreadState(Half::Zip);
  if (code != kKitOk) {
    return code;
  }
  if (sourcePath.empty()) {
    return kKitBadArgument;
  }
  std::string native;
  if (!nativePath(sourcePath, &native)) {
    return kKitSourceUnreadable;
  }
  platform::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    reportOsFailure("open", sourcePath, errno);
    return kKitSourceUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    reportOsFailure("fstat", sourcePath, errno);
    return kKitSourceUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    reportOsFailure("open", sourcePath, EISDIR);
    return kKitSourceUnreadable;
  }
  SourceContext ctx;
  ctx.fd = fd.get();
  ctx.path = sourcePath;
  ctx.sizeKnown = true;
  ctx.size = static_cast<std::uint64_t>(st.st_size);
  ctx.mtime = st.st_mtime;
  return writeArchive(archivePath, memberName, ctx, options);
}

int zipStream(const std::string &archivePath, const std::string &memberName, ReadProc read,
              void *readUser, const ZipOptions &options) {
  int code = ensureThreadState(Half::Zip);
  if (code != kKitOk) {
    return code;
  }
  if (read == nullptr) {
    return kKitBadArgument;
  }
  SourceContext ctx;
  ctx.read = read;
  ctx.readUser = readUser;
  ctx.mtime = std::time(nullptr);
  return writeArchive(archivePath, memberName, ctx, options);
}

int zipStreamToMemory(const std::string &memberName, ReadProc read, void *readUser,
                      std::vector<BYTE> *archive, const ZipOptions &options) {
  int code = ensureThreadState(Half::Zip);
  if (code != kKitOk) {
    return code;
  }
  if (read == nullptr || archive == nullptr) {
    return kKitBadArgument;
  }
  archive->clear();
  SourceContext ctx;
  ctx.read = read;
  ctx.readUser = readUser;
  ctx.mtime = std::time(nullptr);
  return writeArchive(std::string(), memberName, ctx, options, archive);
}

int unzipCount(const std::string &archivePath, int *count) {
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  if (count == nullptr) {
    return kKitBadArgument;
  }
  Archive archive;
  if ((code = archive.open(archivePath)) != kKitOk) {
    return code;
  }
  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || entries > INT_MAX) {
    return kKitUnsupported;
  }
  *count = static_cast<int>(entries);
  return kKitOk;
}

int unzipMemberInfo(const std::string &archivePath, int index, MemberInfo *info) {
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  if (info == nullptr) {
    return kKitBadArgument;
  }
  Archive archive;
  if ((code = archive.open(archivePath)) != kKitOk) {
    return code;
  }
  return readMemberInfo(archive.get(), index, info);
}

int unzipToPath(const std::string &archivePath, int index, const std::string &targetPath,
                const ExtractOptions &options) {
  if (targetPath.empty() || targetPath.back() == '/' || targetPath.back() == '\\') {
    return kKitBadArgument;
  }
  return extractToFile(archivePath, index, &targetPath, nullptr, nullptr, options);
}

int unzipToFolder(const std::string &archivePath, int index, const std::string &folder,
                  std::string *extractedPath, const ExtractOptions &options) {
  if (folder.empty()) {
    return kKitBadArgument;
  }
  return extractToFile(archivePath, index, nullptr, &folder, extractedPath, options);
}

int unzipToCallback(const std::string &archivePath, int index, WriteProc write, void *writeUser,
                    const ExtractOptions &options) {
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  if (write == nullptr) {
    return kKitBadArgument;
  }
  Archive archive;
  if ((code = archive.open(archivePath)) != kKitOk) {
    return code;
  }
  MemberInfo info;
  if ((code = checkExtractable(archive.get(), index, options, &info, nullptr)) != kKitOk) {
    return code;
  }
  CallbackSink sink(write, writeUser);
  return copyMember(archive.get(), index, info, options, sink);
}

// ---------------------------------------------------------------------------------------
// Archives in memory

struct MemoryArchive::State {
  Archive archive;
};

MemoryArchive::MemoryArchive() = default;
MemoryArchive::~MemoryArchive() = default;

int MemoryArchive::open(std::span<const BYTE> bytes) {
  state_.reset();
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  auto state = std::make_unique<State>();
  if ((code = state->archive.openBuffer(bytes)) != kKitOk) {
    return code;
  }
  state_ = std::move(state);
  return kKitOk;
}

int MemoryArchive::count(int *count) const {
  if (!state_ || count == nullptr) {
    return kKitBadArgument;
  }
  zip_int64_t entries = zip_get_num_entries(state_->archive.get(), 0);
  if (entries < 0 || entries > INT_MAX) {
    return kKitUnsupported;
  }
  *count = static_cast<int>(entries);
  return kKitOk;
}

int MemoryArchive::memberInfo(int index, MemberInfo *info) const {
  if (!state_ || info == nullptr) {
    return kKitBadArgument;
  }
  return readMemberInfo(state_->archive.get(), index, info);
}

namespace {

// Member `index` of an open memory archive into `sink`, with every check of the file forms.
int extractOpen(zip_t *archive, int index, const ExtractOptions &options, Sink &sink) {
  int code = ensureThreadState(Half::Unzip);
  if (code != kKitOk) {
    return code;
  }
  MemberInfo info;
  if ((code = checkExtractable(archive, index, options, &info, nullptr)) != kKitOk) {
    return code;
  }
  return copyMember(archive, index, info, options, sink);
}

} // namespace

int MemoryArchive::extractToCallback(int index, WriteProc write, void *writeUser,
                                     const ExtractOptions &options) const {
  if (!state_ || write == nullptr) {
    return kKitBadArgument;
  }
  CallbackSink sink(write, writeUser);
  return extractOpen(state_->archive.get(), index, options, sink);
}

int MemoryArchive::extractToMemory(int index, std::vector<BYTE> *bytes,
                                   const ExtractOptions &options) const {
  if (!state_ || bytes == nullptr) {
    return kKitBadArgument;
  }
  VectorSink sink(bytes);
  int code = extractOpen(state_->archive.get(), index, options, sink);
  if (code != kKitOk) {
    bytes->clear();
  }
  return code;
}

} // namespace platform::zipkit
