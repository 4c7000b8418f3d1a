// platform/mapi/store_stream.cpp - IStream over one property of a store object
//
// A read stream reads the value the object held when the stream was opened: inline
// bytes, staged data, or a committed blob read a chunk at a time from the database (a
// blob replaced since then gives MAPI_E_OBJECT_DELETED, never other data). A write
// stream starts from that value (or empty with MAPI_CREATE), collects its writes in
// staged data, and hands them to its object on Commit or when released; the object's
// save then takes them to the store.

#include "platform/mapi/store_impl.h"

#include "platform/com/com_error.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {
namespace {

#ifndef STG_E_REVERTED
#define STG_E_REVERTED (static_cast<HRESULT>(0x80030102L))
#endif

constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kReadPiece = 4 * StoreDatabase::kChunkSize;

// At each moment the current value is staged_ when that is set, otherwise source_, whose bytes
// come from its own staged data, its blob or inline_. The first Write or SetSize copies source_
// into staged_; Commit hands staged_ to the owner and turns it into the new source_; Revert drops
// it.
class PropertyStream final : public com::ComObject<PropertyStream, IStream> {
public:
  PropertyStream(PropertyObject* owner, com::ComPtr<IUnknown> keepAlive, ULONG tag,
                 HeldProp source, bool writable, bool truncate)
      : owner_(owner), keepAlive_(std::move(keepAlive)), tag_(tag), source_(std::move(source)),
        writable_(writable) {
    // Only a small value is copied into memory here. A large one stays in source_ and is fetched
    // as it is read, so opening the stream costs no blob read.
    if (!source_.isLarge())
      inline_ = streamBytesOf(source_.value);
    // Marking the empty data dirty at once means that a stream opened to truncate replaces the
    // value with an empty one even if nothing is ever written. source_ still holds the old value,
    // so Revert brings it back.
    if (truncate) {
      staged_ = std::make_shared<StagedData>();
      dirty_ = true;
    }
  }

  // After a Commit or Revert dirty_ is false and nothing is handed over again. A failure can only
  // be logged here, since a release has no result to carry it; a caller that needs to know must
  // call Commit first.
  ~PropertyStream() override {
    // Writes not yet committed reach the object when the stream goes, as MAPI's
    // direct-mode streams do.
    if (dirty_ && staged_ && owner_ && keepAlive_)
      if (FAILED(owner_->commitStream(tag_, staged_)))
        diagnostic("mapi: stream: writes of property " + std::to_string(tag_) +
                   " could not be kept by their object");
  }

  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override {
    return guarded("Read", [&]() -> HRESULT {
      if (read)
        *read = 0;
      if (!buffer && count)
        return STG_E_INVALIDPOINTER;
      std::lock_guard lock(mutex_);
      size_t done = 0;
      // A failed read returns before position_ moves, so the caller can retry from the same place.
      // Reading at or past the end of an inline value succeeds with zero bytes.
      if (HRESULT hr = readAt(position_, static_cast<char*>(buffer), count, &done); FAILED(hr))
        return hr;
      position_ += done;
      if (read)
        *read = static_cast<ULONG>(done);
      return S_OK;
    });
  }

  STDMETHODIMP Write(const void* buffer, ULONG count, ULONG* written) override {
    return guarded("Write", [&]() -> HRESULT {
      if (written)
        *written = 0;
      if (!buffer && count)
        return STG_E_INVALIDPOINTER;
      std::lock_guard lock(mutex_);
      if (!writable_)
        return STG_E_ACCESSDENIED;
      if (HRESULT hr = ensureStaged(); FAILED(hr))
        return hr;
      if (HRESULT hr = staged_->write(position_, buffer, count); FAILED(hr))
        return hr;
      position_ += count;
      dirty_ = true;
      if (written)
        *written = count;
      return S_OK;
    });
  }

  // The target may lie beyond the end but not before the start. From position 10, STREAM_SEEK_CUR
  // with -4 gives 6, while -11 fails and leaves the position at 10.
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    return guarded("Seek", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      LONGLONG base = 0;
      switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(currentSize());
        break;
      default:
        return STG_E_INVALIDFUNCTION;
      }
      LONGLONG target = base + move.QuadPart;
      if (target < 0)
        return STG_E_INVALIDFUNCTION;
      position_ = static_cast<ULONGLONG>(target);
      if (newPosition)
        newPosition->QuadPart = position_;
      return S_OK;
    });
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
    return guarded("SetSize", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!writable_)
        return STG_E_ACCESSDENIED;
      // The old value has to be copied first, because the new size applies to it: shrinking keeps
      // its leading bytes. The position is not moved, even if it now lies past the end.
      if (HRESULT hr = ensureStaged(); FAILED(hr))
        return hr;
      if (HRESULT hr = staged_->resize(size.QuadPart); FAILED(hr))
        return hr;
      dirty_ = true;
      return S_OK;
    });
  }

  // Copies from the current position in chunks of at most kCopyChunk; a count of 150000 asks for
  // 65536, 65536 and then 18928 bytes. Reaching the end early is a success with a smaller total.
  STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                      ULARGE_INTEGER* written) override {
    return guarded("CopyTo", [&]() -> HRESULT {
      if (!target)
        return STG_E_INVALIDPOINTER;
      ULONGLONG total = 0, totalWritten = 0;
      std::string chunk(kCopyChunk, '\0');
      HRESULT result = S_OK;
      while (total < count.QuadPart) {
        ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(kCopyChunk, count.QuadPart - total));
        ULONG got = 0;
        {
          // The lock covers only the read and is released before the target is called. Holding it
          // across target->Write would block other callers for as long as the target takes, and
          // would deadlock if the target were this same stream, as mutex_ is not recursive.
          std::lock_guard lock(mutex_);
          size_t done = 0;
          if (HRESULT hr = readAt(position_, chunk.data(), want, &done); FAILED(hr)) {
            result = hr;
            break;
          }
          position_ += done;
          got = static_cast<ULONG>(done);
        }
        if (got == 0)
          break;
        // Counted before the write, so after a failing or short write the read total, like
        // position_, includes bytes the target did not take.
        total += got;
        ULONG put = 0;
        if (HRESULT hr = target->Write(chunk.data(), got, &put); FAILED(hr)) {
          result = hr;
          break;
        }
        totalWritten += put;
        if (put < got) {
          result = STG_E_MEDIUMFULL;
          break;
        }
      }
      // Both totals are reported on failure too, so the caller can see how far the copy came.
      if (read)
        read->QuadPart = total;
      if (written)
        written->QuadPart = totalWritten;
      return result;
    });
  }

  STDMETHODIMP Commit(DWORD) override {
    return guarded("Commit", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!writable_ || !dirty_)
        return S_OK;
      // On failure staged_ and dirty_ stay as they are, so the writes are still readable and a
      // later Commit or the destructor tries again.
      if (HRESULT hr = owner_->commitStream(tag_, staged_); FAILED(hr))
        return hr;
      // The committed data now belongs to the object; later writes start a new copy.
      source_.value.tag = tag_;
      source_.blob = 0;
      source_.staged = staged_;
      source_.size = staged_->size();
      inline_.clear();
      // The object now shares this data through source_. Letting go of staged_ makes the next
      // write go through ensureStaged and copy it, so the committed bytes are not altered behind
      // the object's back.
      staged_.reset();
      dirty_ = false;
      return S_OK;
    });
  }

  // Reads go back to source_, the value from the opening or the last Commit. The position stays
  // where it was.
  STDMETHODIMP Revert() override {
    std::lock_guard lock(mutex_);
    staged_.reset();
    dirty_ = false;
    return S_OK;
  }

  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
    return guarded("Stat", [&]() -> HRESULT {
      if (!stat)
        return STG_E_INVALIDPOINTER;
      std::lock_guard lock(mutex_);
      std::memset(stat, 0, sizeof *stat);
      stat->type = STGTY_STREAM;
      stat->cbSize.QuadPart = currentSize();
      stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
      return S_OK;
    });
  }

  STDMETHODIMP Clone(IStream** clone) override {
    if (clone)
      *clone = nullptr;
    return STG_E_INVALIDFUNCTION;
  }

private:
  // A failure from faultFor is returned before the body runs, so the stream's state and the
  // caller's outputs are untouched.
  template <typename Body> HRESULT guarded(const char* call, Body&& body) {
    if (HRESULT hr = faultFor("IStream", "", call); FAILED(hr))
      return hr;
    return guardEntry(call, std::forward<Body>(body));
  }

  // Tests the sources in the same order as readSource; the two must agree, or ensureStaged would
  // copy by the wrong length.
  ULONGLONG sourceSize() const {
    if (source_.staged)
      return source_.staged->size();
    if (source_.blob)
      return source_.size;
    return inline_.size();
  }

  ULONGLONG currentSize() const { return staged_ ? staged_->size() : sourceSize(); }

  HRESULT readSource(ULONGLONG at, char* out, size_t count, size_t* done) {
    *done = 0;
    if (source_.staged)
      return source_.staged->read(at, out, count, done);
    if (source_.blob) {
      if (!owner_ || !owner_->database())
        return STG_E_REVERTED;
      return owner_->database()->readBlob(source_.blob, at, count, out, done);
    }
    // With 10 inline bytes, a read of 5 at offset 8 gives 2, and one at offset 10 gives none; both
    // succeed. The test also keeps the subtraction below from wrapping.
    if (at >= inline_.size())
      return S_OK;
    *done = std::min(count, inline_.size() - static_cast<size_t>(at));
    std::memcpy(out, inline_.data() + at, *done);
    return S_OK;
  }

  // The caller must hold mutex_. On failure *done may already count earlier pieces, which Read and
  // CopyTo ignore.
  HRESULT readAt(ULONGLONG at, char* out, size_t count, size_t* done) {
    if (staged_)
      return staged_->read(at, out, count, done);
    // Reads of committed data go a few of the store's chunks at a time, so that one large
    // read does not hold the database from its other readers for long.
    *done = 0;
    while (*done < count) {
      size_t piece = std::min(count - *done, kReadPiece);
      size_t got = 0;
      if (HRESULT hr = readSource(at + *done, out + *done, piece, &got); FAILED(hr))
        return hr;
      *done += got;
      // A short piece marks the end of the value, so no further read is made.
      if (got < piece)
        break;
    }
    return S_OK;
  }

  // A private copy of the current value to write into.
  HRESULT ensureStaged() {
    if (staged_)
      return S_OK;
    auto copy = std::make_shared<StagedData>();
    std::string chunk(kCopyChunk, '\0');
    ULONGLONG size = sourceSize();
    for (ULONGLONG at = 0; at < size;) {
      size_t got = 0;
      if (HRESULT hr = readSource(at, chunk.data(), chunk.size(), &got); FAILED(hr))
        return hr;
      // Without this stop, a source that gives no bytes before its stated size would loop forever.
      if (got == 0)
        break;
      if (HRESULT hr = copy->write(at, chunk.data(), got); FAILED(hr))
        return hr;
      at += got;
    }
    // Set only once the whole copy has succeeded, so a failure midway leaves the stream reading
    // its source. dirty_ is left to the callers, which set it after their own change succeeds.
    staged_ = std::move(copy);
    return S_OK;
  }

  PropertyObject* owner_;
  com::ComPtr<IUnknown> keepAlive_; // keeps owner_ alive while the stream lives
  ULONG tag_;
  std::mutex mutex_; // guards everything below
  HeldProp source_;
  std::string inline_;
  bool writable_;
  std::shared_ptr<StagedData> staged_;
  // True only while staged_ is set. The reverse need not hold: a write that fails after
  // ensureStaged leaves a clean copy, which Commit skips.
  bool dirty_ = false;
  ULONGLONG position_ = 0;
};

} // namespace

// On success *out carries a reference that the caller must release; on failure it is not set.
// keepAlive has to keep owner alive, since the stream holds owner as a plain pointer.
HRESULT createPropertyStream(PropertyObject* owner, com::ComPtr<IUnknown> keepAlive, ULONG tag,
                             const HeldProp& source, bool writable, bool truncate,
                             IStream** out) {
  auto stream = com::makeObject<PropertyStream, IStream>(owner, std::move(keepAlive), tag, source,
                                                         writable, truncate);
  if (!stream)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = stream.detach();
  return S_OK;
}

} // namespace platform::mapi
