// platform/com/rpc_wire_impl.h - frames and the wire form of automation values
//
// A frame is [u32 length][u8 type][u32 call id][payload][32-byte MAC on TCP], little
// endian, length counting everything after itself; on a private connection the
// payload is encrypted and a 16-byte tag takes the MAC's place. Values travel as a VARTYPE and
// their data; strings as a byte count and bytes; arrays as their bounds (descriptor
// order) and elements; interface pointers as object ids that the sender's
// ObjectMarshaller exported and the receiver's turns into proxies (or back into the
// object a proxy stands for). Readers check every count against the bytes that are
// left before they allocate, and nest at most kMaxValueDepth deep.
// Included only from platform/com.
#pragma once

#include "platform/com/variant.h"

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::com::detail {

// Largest frame either side accepts (a 16 MB byte array and its framing fit).
inline constexpr std::uint32_t kMaxFrameBytes = 24u << 20;
// Largest frame before authentication has finished.
inline constexpr std::uint32_t kMaxHandshakeBytes = 4096;
inline constexpr int kMaxValueDepth = 8;
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr size_t kFrameHeaderBytes = 4 + 1 + 4;

enum class FrameType : std::uint8_t {
  Challenge = 1, // server: version, nonce, whether the transport is TCP, level, public key
  Hello = 2,     // client: version, nonce, principal, level, public key (privacy), MAC (TCP)
  Welcome = 3,   // server: HRESULT, level given, idle time-out, MAC (TCP)
  Activate = 10, // client: CLSID, IIDs
  Activated = 11,
  Invoke = 12, // client: object, IID, DISPID, flags, arguments
  Result = 13,
  GetIds = 14, // client: object, IID, name
  Ids = 15,
  Query = 16, // client: object, IID
  Queried = 17,
  Release = 18, // client: object, count (no answer)
  Ping = 19,    // client: nothing (no answer); keeps an idle connection open
};

// Builds a payload. A writer made with `keepLarge` refers to runs of kLargeRunBytes and
// more (array data, long strings) where they lie instead of copying them: those must
// stay alive and unchanged until the frame is written, and the payload is then sent
// as segments().
inline constexpr size_t kLargeRunBytes = 64u << 10;

class Writer {
public:
  Writer() = default;
  explicit Writer(bool keepLarge) : keepLarge_(keepLarge) {}

  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void i32(std::int32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void guid(const GUID &g) { raw(&g, sizeof g); }
  void raw(const void *data, size_t size) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (keepLarge_ && size >= kLargeRunBytes) {
      runs_.push_back({bytes_.size(), {p, size}});
      runBytes_ += size;
      return;
    }
    if (bytes_.capacity() - bytes_.size() < size)
      bytes_.reserve(bytes_.size() + size + 256); // room for what follows a large value
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void blob(const void *data, size_t size) {
    u32(static_cast<std::uint32_t>(size));
    raw(data, size);
  }
  void text(const std::string &s) { blob(s.data(), s.size()); }
  // The payload in one piece; only for a writer that kept no run where it lies.
  std::vector<std::uint8_t> &bytes() {
    assert(runs_.empty() && "a writer with kept runs is sent as segments");
    return bytes_;
  }
  size_t size() const { return bytes_.size() + runBytes_; }
  // The payload in order: the writer's own bytes between the runs it kept.
  std::vector<std::span<const std::uint8_t>> segments() const {
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(2 * runs_.size() + 1);
    size_t at = 0;
    for (const auto &run : runs_) {
      if (run.at > at)
        out.emplace_back(bytes_.data() + at, run.at - at);
      out.push_back(run.data);
      at = run.at;
    }
    if (bytes_.size() > at)
      out.emplace_back(bytes_.data() + at, bytes_.size() - at);
    return out;
  }

private:
  struct Run {
    size_t at; // where in bytes_ the run stands
    std::span<const std::uint8_t> data;
  };
  bool keepLarge_ = false;
  std::vector<std::uint8_t> bytes_;
  std::vector<Run> runs_;
  size_t runBytes_ = 0;
};

class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool ok() const { return ok_; }
  // While on, large arrays of single bytes are read as arrays over the reader's data,
  // which must then outlive them (see createArrayOver).
  void lendLarge(bool on) { lendLarge_ = on; }
  bool lendsLarge() const { return lendLarge_; }
  size_t left() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }
  void fail() { ok_ = false; }

  std::uint8_t u8() {
    std::uint8_t v = 0;
    raw(&v, 1);
    return v;
  }
  std::uint16_t u16() {
    std::uint16_t v = 0;
    raw(&v, 2);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    raw(&v, 4);
    return v;
  }
  std::int32_t i32() {
    std::int32_t v = 0;
    raw(&v, 4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    raw(&v, 8);
    return v;
  }
  GUID guid() {
    GUID g{};
    raw(&g, sizeof g);
    return g;
  }
  bool raw(void *out, size_t size) {
    if (!ok_ || left() < size) {
      ok_ = false;
      return false;
    }
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + size, static_cast<std::uint8_t *>(out));
    pos_ += size;
    return true;
  }
  // A counted byte run, not longer than `limit`.
  std::span<const std::uint8_t> blob(size_t limit) {
    std::uint32_t size = u32();
    if (!ok_ || size > left() || size > limit) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(pos_, size);
    pos_ += size;
    return out;
  }
  std::string text(size_t limit) {
    auto bytes = blob(limit);
    return std::string(bytes.begin(), bytes.end());
  }
  // The next `size` bytes where they lie.
  std::span<const std::uint8_t> take(size_t size) {
    if (!ok_ || left() < size) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(pos_, size);
    pos_ += size;
    return out;
  }

private:
  std::span<const std::uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool lendLarge_ = false;
};

// Turns interface pointers into object ids and back, for one connection and side.
class ObjectMarshaller {
public:
  virtual ~ObjectMarshaller() = default;
  // The id under which the receiver will find `object` (taking a reference for it).
  virtual HRESULT exportObject(IUnknown *object, std::uint64_t *id) = 0;
  // The local pointer for an id the peer sent (a new reference): with `wantDispatch`
  // an IDispatch pointer (an IDispatch is its own IUnknown base), else an IUnknown.
  virtual HRESULT importObject(std::uint64_t id, bool wantDispatch, IUnknown **object) = 0;
};

// Writes `value` (a BYREF form is written as the value it points at).
HRESULT writeValue(Writer &out, const VARIANT &value, ObjectMarshaller *objects, int depth = 0);
// Reads a value into `value` (VT_EMPTY on entry); RPC_E_INVALID_DATA for malformed data.
HRESULT readValue(Reader &in, VARIANT *value, ObjectMarshaller *objects, int depth = 0);

} // namespace platform::com::detail
