// server/AttachmentRewrite.cpp - zipping one stored attachment into itself, and its marks

#include "server/AttachmentRewrite.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/ProductTags.h"
#include "common/SelfExtract.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/file.h"
#include "platform/win/file_owner.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <array>
#include <cstring>
#include <vector>

using platform::com::ComPtr;

namespace {

// %x takes an unsigned value, while HRESULT is signed.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Not const, because MAPINAMEID takes a plain GUID pointer.
GUID kOldMarkSet = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr char16_t kOldKeyNameW[] = u"PlimCompKey2";
constexpr char16_t kOldNameNameW[] = u"PlimCompName";
constexpr char16_t kOldFlagNameW[] = u"PlimCompFlag";

constexpr const char *kNotSmallerTrace =
    "CompressAttachment:Archive of '%s' is not smaller (%lld bytes to %lld), leaving it as it was";

// The signature of a ZIP local file header. An empty archive starts with a different record and is
// therefore not recognised by it.
constexpr std::array<BYTE, 4> kZipSignature = {'P', 'K', 0x03, 0x04};
constexpr size_t kReadChunk = 64 * 1024;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Requires all four bytes to have been read, so shorter data is never taken for a ZIP.
bool isZipHeader(const BYTE *header, ULONG read) {
  return read == kZipSignature.size() &&
         std::memcmp(header, kZipSignature.data(), kZipSignature.size()) == 0;
}

HRESULT openData(LPATTACH attachment, bool forWriting, ComPtr<IStream> &data) {
  // Read and write: the ZIP worker reads what the stream held to put it back on failure.
  return attachment->OpenProperty(
      PR_ATTACH_DATA_BIN, &IID_IStream, forWriting ? STGM_READWRITE : STGM_READ,
      forWriting ? MAPI_CREATE | MAPI_MODIFY : 0, reinterpret_cast<LPUNKNOWN *>(data.put()));
}

// The size of the file at `path`, or -1.
LONGLONG fileSize(const SString &path) {
  // Sharing allows other readers only, so the open fails while a handle with write access is still
  // open. CompressAttachment closes its work file before it asks.
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size))
    return -1;
  return size.QuadPart;
}

bool folderExists(const SString &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// System messages usually end in a line break, which would split the trace line.
SString trimmedSystemMessage(DWORD code) {
  SString text = SString::FromSystemMessage(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

} // namespace

AttachmentRewrite::AttachmentRewrite(CompressionContext &context, CompressionDecompression &worker)
    : context_(context), worker_(worker) {}

// Fills three results: name as stored, used for type checks and traces; member, the cleaned base
// name that goes into the archive and the marks; and the size before. False means that the
// attachment is to be skipped.
bool AttachmentRewrite::readNames(LPATTACH attachment, SString &name, SString &member,
                                  LONG &sizeBefore) {
  SString shortName;
  {
    ExchangePropertyArray props;
    ExchangeStringProperty nameProp(props, PR_ATTACH_FILENAME, shortName, "");
    ExchangeLongProperty sizeProp(props, PR_ATTACH_SIZE, sizeBefore);
    if (!props.Get(attachment)) {
      Trace(1, "CompressAttachment:Get for current details failed.");
      return false;
    }
  }
  name = shortName;
  {
    SString longName;
    ExchangePropertyArray props;
    ExchangeStringProperty longProp(props, PR_ATTACH_LONG_FILENAME, longName);
    // The long name is read separately because an attachment may lack it. A failed read here just
    // keeps the short name, whereas a failed first read ends the work.
    if (props.Get(attachment)) {
      // A backslash suggests a full path in place of a file name. Such a name, or one at or over
      // the limit, gives way to the short one.
      if (longName.find('\\') == SString::npos && longName.size() < kLongFilenameLimit)
        name = longName;
      else
        Trace(1,
              "CompressAttachment using filename '%s' since long filename '%s' looks like a full "
              "path or too long",
              shortName.c_str(), longName.substr(0, kLongFilenameLimit).c_str());
    }
  }
  if (name.empty()) {
    Trace(1, "CompressAttachment found filename blank, must be system type file so aborting");
    return false;
  }
  std::optional<SString> safe = SafeMemberName(name);
  if (!safe) {
    Trace(1, "CompressAttachment:Attachment name '%s' cannot name an archive member, skipping",
          name.c_str());
    return false;
  }
  member = *safe;
  return true;
}

SString AttachmentRewrite::archiveName(const SString &member, const char *extension) {
  // Shortening comes after the new extension is on, so it works on the final name. Mode 0 turns it
  // off, and a name that the conversion does not change over is used as it is.
  SString newName = ReplaceExtension(member, extension);
  const LONG shortNames = context_.statistics.shortFilenames;
  if (shortNames == 0)
    return newName;
  SString shortened;
  if (!CompressionDecompression::ConvertToShortFilename(newName.c_str(), shortened,
                                                        static_cast<int>(shortNames), true, false,
                                                        true))
    return newName;
  Trace(1, "CompressAttachment shortened compressed filename '%s' to '%s'", newName.c_str(),
        shortened.c_str());
  return shortened;
}

// ---------------------------------------------------------------------------------------
// The rewrite

int AttachmentRewrite::CompressAttachment(LPATTACH attachment) {
  // The answer is 0 only when no work folder can be had, which would hit the next attachment as
  // well. Every other end, whether compressed, skipped or failed, answers 1 so that the caller
  // goes on.
  SString name;
  SString member;
  LONG sizeBefore = 0;
  if (!readNames(attachment, name, member, sizeBefore))
    return 1;

  SString workFolder;
  if (!workFolderFor(workFolder))
    return 0;
  // A private folder per attachment, removed with its contents on every path.
  auto work = platform::win::TempDirectory::create(workFolder, kWorkFolderPrefix);
  if (!work) {
    Trace(1,
          "CompressAttachment could not access or create the named folder '%s' aborting "
          "compression",
          workFolder.empty() ? "temp" : workFolder.c_str());
    return 0;
  }
  const SString workFile = work->path() + "/" + kWorkFileName;

  {
    // CREATE_NEW refuses a file that is already there, and share mode 0 keeps others out while it
    // is written. The enclosing block closes the handle before fileSize opens the file; that open
    // would otherwise meet a sharing violation.
    platform::win::UniqueHandle file(CreateFileA(workFile.c_str(), GENERIC_WRITE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      Trace(1, "CompressAttachment:Error creating empty file '%s'", workFile.c_str());
      return 1;
    }
    ComPtr<IStream> data;
    if (HRESULT hr = openData(attachment, false, data); FAILED(hr)) {
      Trace(1, "CompressAttachment:OpenProperty returned %x", hex(hr));
      return 1;
    }
    // Office 2007 documents are ZIP containers themselves. Without this exception each would be
    // taken for a mislabelled archive and never compressed.
    if (!IsOffice2007(name, zipAliasDocTypes_)) {
      BYTE header[kZipSignature.size()] = {};
      ULONG read = 0;
      if (HRESULT hr = data->Read(header, sizeof header, &read); FAILED(hr)) {
        Trace(1, "CompressAttachment:Read for header returned %x", hex(hr));
        return 1;
      }
      // Reading the header moved the stream on by up to four bytes. Without going back, the copy
      // in the work file would lack its beginning.
      LARGE_INTEGER start{};
      if (HRESULT hr = data->Seek(start, STREAM_SEEK_SET, nullptr); FAILED(hr)) {
        Trace(1, "CompressAttachment:Seek returned %x", hex(hr));
        return 1;
      }
      if (isZipHeader(header, read)) {
        // Only an archive with a single member may be renamed as if this program had zipped it.
        // Anything else that starts like a ZIP is left untouched.
        bool single = false;
        SString inner;
        if (!worker_.GetNameFromStream(data.get(), single, inner) || !single) {
          Trace(1,
                "CompressAttachment:ZIP content of '%s' is not one plain member, leaving it "
                "alone",
                name.c_str());
          return 1;
        }
        return RenameZipContent(attachment, name);
      }
    }
    if (!worker_.CopyStreamToFile(data.get(), file.get())) {
      Trace(1, "CompressAttachment:CopyStreamToFile failed");
      return 1;
    }
  }

  // This is the size of the data alone. It is used for the suitability and gain tests, while the
  // PR_ATTACH_SIZE value in sizeBefore serves the statistics.
  LONGLONG size = fileSize(workFile);
  if (size < 0) {
    Trace(1, "CompressAttachment:Error opening file '%s' - err=%d", workFile.c_str(),
          static_cast<int>(GetLastError()));
    return 1;
  }
  CompressionStatistics &stats = context_.statistics;
  const bool selfExtracting = stats.compressionMode != 0;
  SString reason;
  // The checks run before the attachment's stream is opened for writing, so an unsuitable
  // attachment has had nothing changed.
  if (!CompressionDecompression::IsFileSuitableForCompression(
          name.c_str(), size, selfExtracting, stats.bannedExtensions.c_str(),
          static_cast<int>(stats.minimumSizeKB), reason)) {
    Trace(4, "CompressAttachment:Attachment '%s' smaller than allowed, reason '%s'", name.c_str(),
          reason.c_str());
    return 1;
  }
  const char *extension = selfExtracting ? kExeExtension : kZipExtension;
  // The names shown and marked are the member's safe base name, never the stored one.
  const SString newName = archiveName(member, extension);

  bool compressed = false;
  ULONGLONG archiveSize = 0;
  // False means that the stream could not be opened; a failed compression comes back as true with
  // compressed still false. Both end in a skip, but their traces differ.
  if (!OSACopyData(workFile, member, newName, selfExtracting,
                   static_cast<int>(stats.shortFilenames), attachment, compressed, &archiveSize))
    return 1;
  if (!compressed) {
    Trace(1, "CompressAttachment:No compression done so skip att");
    return 1;
  }
  // An archive that gains nothing is not kept: the attachment stays as it was (the
  // self-extracting form decides the same before it writes).
  if (archiveSize >= static_cast<ULONGLONG>(size)) {
    Trace(1, kNotSmallerTrace, name.c_str(), static_cast<long long>(size),
          static_cast<long long>(archiveSize));
    return 1;
  }
  // From here a failure returns unsaved: the attachment object's changes are dropped with
  // it, and the stored attachment stays as it was.
  if (!OSASetProperties(newName, extension, attachment))
    return 1;
  // The mark keeps the member name with its former extension, since the attachment itself now
  // carries the archive's name.
  if (!SetCompressedNameIntoAttachment(attachment, member, 1))
    return 1;
  (void)work->remove();
  // The attachment stays open after the save because its new size is read from it below.
  if (HRESULT hr = attachment->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, "CompressAttachment:SaveChanges returned %x", hex(hr));
    stats.SaveFailed(hr);
    return 1;
  }
  // Set only after a successful save, so a dropped rewrite does not make the message look changed.
  stats.attachmentChanged = 1;

  LONG sizeAfter = 0;
  {
    // The size is asked for again after the save. If that fails, 0 goes into the figures and the
    // compression still counts.
    ExchangePropertyArray props;
    ExchangeLongProperty sizeProp(props, PR_ATTACH_SIZE, sizeAfter);
    if (!props.Get(attachment)) {
      Trace(1, "CompressAttachment:Get for size failed");
      sizeAfter = 0;
    }
  }
  // Counted by the walk once the message is saved.
  stats.pendingBefore += static_cast<LONGLONG>(sizeBefore);
  stats.pendingAfter += static_cast<LONGLONG>(sizeAfter);
  ++stats.pendingCompressed;
  Trace(3, "CompressAttachment:Att '%s' compressed from %d to %d", name.c_str(),
        static_cast<int>(sizeBefore), static_cast<int>(sizeAfter));
  return 1;
}

// ---------------------------------------------------------------------------------------
// The rewrite split for the compression threads

bool AttachmentRewrite::workFolderFor(SString &workFolder) {
  // The settings file is written by others: a folder not the service's own, or one
  // reached through a link (never made through one), gives way to the temp folder.
  workFolder = workFolder_;
  // The link test must come before EnsureFolderExists, which would otherwise create folders
  // through the link.
  const bool throughLink = !workFolder.empty() && LeadsThroughLink(workFolder);
  // A folder that cannot be made is an error and ends the work, unlike a link or a foreign owner,
  // which only switch to the temp folder.
  if (!workFolder.empty() && !throughLink && !EnsureFolderExists(workFolder)) {
    Trace(1,
          "CompressAttachment could not access or create the named folder '%s' aborting "
          "compression",
          workFolder.c_str());
    return false;
  }
  // Ownership is tested after creation, so a folder just made can pass. An empty name on return
  // stands for the temp folder.
  if (!workFolder.empty() && (throughLink || !IsOwnWorkFolder(workFolder))) {
    Trace(1, "CompressAttachment: '%s' is not a folder of the service's own, using the temp folder",
          workFolder.c_str());
    workFolder.clear();
  }
  return true;
}

// First half of the split: reads and checks the attachment and leaves the data in a job for a
// compression thread, to be completed by FinishAttachment. An empty pending with answer 1 means
// that nothing remains to be done; 0 has the same meaning as in CompressAttachment.
int AttachmentRewrite::PrepareAttachment(LPATTACH attachment, std::optional<Pending> &pending) {
  // Cleared first, so that a return without a job cannot leave the previous attachment's job in
  // place.
  pending.reset();
  CompressionStatistics &stats = context_.statistics;
  const bool selfExtracting = stats.compressionMode != 0;
  SString name;
  SString member;
  LONG sizeBefore = 0;
  if (!readNames(attachment, name, member, sizeBefore))
    return 1;
  // Nothing is written there for an attachment zipped in memory, but the setting is
  // judged as for every attachment: one the service may not use stops the store alike.
  if (SString unused; !workFolderFor(unused))
    return 0;

  AttachmentBytes bytes;
  {
    ComPtr<IStream> data;
    if (HRESULT hr = openData(attachment, false, data); FAILED(hr)) {
      Trace(1, "CompressAttachment:OpenProperty returned %x", hex(hr));
      return 1;
    }
    // Read straight into the buffer: in one piece when the stream's size is known and
    // within the bound, else a chunk at a time up to just past the bound.
    STATSTG stat{};
    // STATFLAG_NONAME spares the allocation of a name that would have to be freed. A failed Stat
    // or a size over the limit leaves sized false, and reading goes by chunks.
    const bool sized = SUCCEEDED(data->Stat(&stat, STATFLAG_NONAME)) &&
                       stat.cbSize.QuadPart <= kInMemoryAttachmentLimit;
    const size_t expected = sized ? static_cast<size_t>(stat.cbSize.QuadPart) : 0;
    size_t have = 0;
    for (;;) {
      // A stream of 150000 bytes with a known size is asked for in one read. With the size unknown
      // it arrives in reads of up to 65536 bytes, for instance 65536, 65536 and 18928, and one
      // more that returns 0.
      const size_t want = sized && have < expected ? expected - have : kReadChunk;
      // The buffer is first grown to take the whole request and then cut back to what arrived, so
      // a short read leaves no zero bytes between pieces or at the end.
      bytes.resize(have + want);
      ULONG read = 0;
      if (HRESULT hr = data->Read(bytes.data() + have, static_cast<ULONG>(want), &read);
          FAILED(hr)) {
        Trace(1, "CompressAttachment:CopyStreamToFile failed");
        return 1;
      }
      have += read;
      bytes.resize(have);
      // The whole of a stream of known size needs no read that finds its end.
      if (read == 0 || (sized && have == expected) || have > kInMemoryAttachmentLimit)
        break;
    }
  }
  // Archives already (their names and marks only) and data too large to hold go the way
  // of work files, on this thread.
  const bool zipContent = bytes.size() >= kZipSignature.size() &&
                          !IsOffice2007(name, zipAliasDocTypes_) &&
                          isZipHeader(bytes.data(), static_cast<ULONG>(kZipSignature.size()));
  // CompressAttachment opens the data anew and reads the names again; the bytes held here are
  // dropped.
  if (bytes.size() > kInMemoryAttachmentLimit || zipContent)
    return CompressAttachment(attachment);

  SString reason;
  // The same test as on the work-file road, with the buffer's size in place of the file's.
  if (!CompressionDecompression::IsFileSuitableForCompression(
          name.c_str(), static_cast<LONGLONG>(bytes.size()), selfExtracting,
          stats.bannedExtensions.c_str(), static_cast<int>(stats.minimumSizeKB), reason)) {
    Trace(4, "CompressAttachment:Attachment '%s' smaller than allowed, reason '%s'", name.c_str(),
          reason.c_str());
    return 1;
  }
  const SString newName = archiveName(member, selfExtracting ? kExeExtension : kZipExtension);
  // The member takes the short-name rules as the work-file road gives them.
  SString archiveMember = member;
  {
    SString shortened;
    if (CompressionDecompression::ConvertToShortFilename(archiveMember.c_str(), shortened,
                                                         static_cast<int>(stats.shortFilenames),
                                                         true, true, true))
      archiveMember = shortened;
  }
  // The bytes move into the job and must not be used here afterwards. The attachment, the names
  // and the size before travel along because FinishAttachment has no other source for them.
  pending = Pending{ComPtr<IAttach>(attachment), name, member, newName, sizeBefore,
                    std::make_shared<CompressionJob>(archiveMember, std::move(bytes),
                                                     selfExtracting)};
  return 1;
}

// Second half of the split, to be called when the job has its result. Results go into the caller's
// figures instead of the shared statistics, which are touched only to report a failed save. An
// early return leaves figures unchanged.
void AttachmentRewrite::FinishAttachment(Pending &pending, AttachmentFigures &figures) {
  CompressionJob &job = *pending.job;
  LPATTACH attachment = pending.attachment.get();
  // These two outcomes get a message of their own before the common exit below, which traces the
  // failure for them too.
  if (job.ProgramResult() == CompressionJob::Program::NoBenefit)
    Trace(1, kNoBenefitTrace);
  else if (job.ProgramResult() == CompressionJob::Program::Refused)
    ShowSelfExtractRefusal(nullptr, job.Refusal());
  // Both must hold: the ZIP step succeeded and the job's final form was made.
  if (job.Code() != platform::zipkit::kKitOk ||
      job.ProgramResult() != CompressionJob::Program::Made) {
    Trace(1, "OSACopyData:CompressFileToStream failed - abort attachment");
    Trace(1, "CompressAttachment:No compression done so skip att");
    return;
  }
  // Both sizes are known in memory, so this road decides before it writes anything to the
  // attachment.
  if (job.Archive().size() >= job.Data().size()) {
    Trace(1, kNotSmallerTrace, pending.name.c_str(), static_cast<long long>(job.Data().size()),
          static_cast<long long>(job.Archive().size()));
    return;
  }
  {
    // The stream is confined to this block, so it is let go before the properties are set and the
    // attachment is saved.
    ComPtr<IStream> data;
    if (HRESULT hr = openData(attachment, true, data); FAILED(hr)) {
      Trace(1, "OSACopyData:OpenProperty returned %x", hex(hr));
      return;
    }
    ULONG written = 0;
    ULARGE_INTEGER end{};
    end.QuadPart = job.Archive().size();
    HRESULT hr = data->Write(job.Archive().data(), static_cast<ULONG>(job.Archive().size()),
                             &written);
    // Write may succeed and still take fewer bytes than asked. A cut-off archive would be
    // unreadable, so that case is turned into an error and reverted.
    if (SUCCEEDED(hr) && written != job.Archive().size())
      hr = STG_E_MEDIUMFULL;
    // The archive is shorter than the data it replaces. Without the cut, 300000 bytes written over
    // 900000 would leave 600000 old bytes behind the archive.
    if (SUCCEEDED(hr))
      hr = data->SetSize(end);
    if (SUCCEEDED(hr))
      hr = data->Commit(STGC_DEFAULT);
    if (FAILED(hr)) {
      data->Revert();
      Trace(1, "OSACopyData:CompressFileToStream failed - abort attachment");
      Trace(1, "CompressAttachment:No compression done so skip att");
      return;
    }
    Trace(1, "OSACopyData:File '%s' compressed to '%s'", pending.name.c_str(),
          pending.newName.c_str());
  }
  // The order is data, names, marks, then save. A return before SaveChanges leaves the stored
  // attachment as it was.
  if (!OSASetProperties(pending.newName, job.SelfExtracting() ? kExeExtension : kZipExtension,
                        attachment))
    return;
  if (!SetCompressedNameIntoAttachment(attachment, pending.member, 1))
    return;
  if (HRESULT hr = attachment->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, "CompressAttachment:SaveChanges returned %x", hex(hr));
    context_.statistics.SaveFailed(hr);
    return;
  }
  // Set after the save and before the size query, so a failed query cannot hide the change.
  figures.changed = true;
  LONG sizeAfter = 0;
  {
    ExchangePropertyArray props;
    ExchangeLongProperty sizeProp(props, PR_ATTACH_SIZE, sizeAfter);
    if (!props.Get(attachment)) {
      Trace(1, "CompressAttachment:Get for size failed");
      sizeAfter = 0;
    }
  }
  figures.bytesBefore += static_cast<LONGLONG>(pending.sizeBefore);
  figures.bytesAfter += static_cast<LONGLONG>(sizeAfter);
  ++figures.compressed;
  Trace(3, "CompressAttachment:Att '%s' compressed from %d to %d", pending.name.c_str(),
        static_cast<int>(pending.sizeBefore), static_cast<int>(sizeAfter));
}

// An attachment that is already one file zipped keeps its data: it takes the archive's
// name and the marks, and is not counted as compressed.
int AttachmentRewrite::RenameZipContent(LPATTACH attachment, const SString &name) {
  Trace(1, "CompressAttachment:Non-ZIP file has ZIP content! Renaming to ZIP name & aborting");
  std::optional<SString> member = SafeMemberName(name);
  if (!member)
    return 1;
  // "data.bin" takes the archive extension in place of ".bin", while the mark set below keeps
  // "data.bin" as the former name.
  SString newName = ReplaceExtension(*member, kZipExtension);
  if (!OSASetProperties(newName, kZipExtension, attachment))
    return 1;
  if (!SetCompressedNameIntoAttachment(attachment, *member, 1))
    return 1;
  if (HRESULT hr = attachment->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
    Trace(1, "CompressAttachment:SaveChanges to correct ZIP name returned %x", hex(hr));
    context_.statistics.SaveFailed(hr);
    return 1;
  }
  // The message still has to be saved for the new name, hence this flag without any of the pending
  // counts.
  context_.statistics.attachmentChanged = 1;
  return 1;
}

// Writes the archive of the work file into the attachment's data stream. False means only that the
// stream could not be opened; compressed tells whether an archive was written. Nothing is saved
// here.
bool AttachmentRewrite::OSACopyData(const SString &workFile, const SString &memberName,
                                    const SString &newName, bool selfExtracting, int shortNameMode,
                                    LPATTACH attachment, bool &compressed,
                                    ULONGLONG *archiveSize) {
  compressed = false;
  ComPtr<IStream> data;
  if (HRESULT hr = openData(attachment, true, data); FAILED(hr)) {
    Trace(1, "OSACopyData:OpenProperty returned %x", hex(hr));
    return false;
  }
  if (!worker_.CompressFileToStream(workFile.c_str(), memberName.c_str(), data.get(),
                                    selfExtracting, shortNameMode, archiveSize, true)) {
    Trace(1, "OSACopyData:CompressFileToStream failed - abort attachment");
    // Asks the stream to discard what was written to it since its last commit.
    data->Revert();
    return true;
  }
  Trace(1, "OSACopyData:File '%s' compressed to '%s'", workFile.c_str(), newName.c_str());
  compressed = true;
  return true;
}

// Gives the attachment its archive name in all name properties, then adapts the mime type and
// drops the old rendering. False means that a name or mime type could not be set, and the caller
// must then not save.
bool AttachmentRewrite::OSASetProperties(const SString &newName, const char *extension,
                                         LPATTACH attachment) {
  {
    SString fileName = newName, pathName = newName, longName = newName, displayName = newName;
    SString ext = extension;
    ExchangePropertyArray props;
    ExchangeStringProperty fileProp(props, PR_ATTACH_FILENAME, fileName);
    ExchangeStringProperty pathProp(props, PR_ATTACH_PATHNAME, pathName);
    ExchangeStringProperty longProp(props, PR_ATTACH_LONG_FILENAME, longName);
    ExchangeStringProperty displayProp(props, PR_DISPLAY_NAME, displayName);
    ExchangeStringProperty extProp(props, PR_ATTACH_EXTENSION, ext);
    if (!props.Set(attachment)) {
      Trace(1, "OSASetProperties:Set for compressed name failed");
      return false;
    }
  }
  Trace(1, "OSASetProperties: Renamed tagged attachment to name of '%s'", newName.c_str());
  Trace(4, "Expecting ETP error for prop 370e001e - mime type");
  SString mime;
  {
    // The mime type is replaced only where one can be read. An attachment without one gets none,
    // and that is not a failure.
    ExchangePropertyArray props;
    ExchangeStringProperty mimeProp(props, PR_ATTACH_MIME_TAG, mime);
    if (props.Get(attachment)) {
      Trace(1, "OSASetProperties:Read mime type '%s' from attachment", mime.c_str());
      SString newMime = platform::iequals(extension, kZipExtension) ? kZipMimeType : kExeMimeType;
      ExchangePropertyArray setProps;
      ExchangeStringProperty newMimeProp(setProps, PR_ATTACH_MIME_TAG, newMime);
      if (!setProps.Set(attachment)) {
        Trace(1, "OSASetProperties:Set for mime type failed");
        return false;
      }
    }
  }
  // The rendering holds the picture shown for the attachment, which would still be that of the
  // former file type. Failing to delete it is only traced.
  SizedSPropTagArray(1, rendering) = {1, {PR_ATTACH_RENDERING}};
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = attachment->DeleteProps(reinterpret_cast<LPSPropTagArray>(&rendering), &problems);
  platform::mapi::MapiBuffer<SPropProblemArray> held(problems);
  if (FAILED(hr))
    Trace(1, "OSASetProperties:DeleteProps failed 0x%x", hex(hr));
  return true;
}

// Deletes earlier marks of both kinds, then writes the former name and the flag. Only a failure to
// write counts; the caller must not save after it.
bool AttachmentRewrite::SetCompressedNameIntoAttachment(LPATTACH attachment,
                                                        const SString &formerName, LONG flag) {
  // The looked-up tags are kept for later attachments. While all three are 0, the lookup is tried
  // again at each call.
  if (oldKeyTag_ == 0 && oldNameTag_ == 0 && oldFlagTag_ == 0)
    DefineProps(attachment);
  std::vector<ULONG> tags;
  for (ULONG tag : {oldKeyTag_, oldNameTag_, oldFlagTag_})
    if (tag != 0)
      tags.push_back(tag);
  tags.push_back(PR_ATT_REAL_NAME);
  tags.push_back(PR_ATT_COMPRESSED);
  // A property tag array is a count followed by the tags, all ULONGs. With the three old tags
  // there are 5 tags in 6 elements, the first holding 5; without them it is 2 tags in 3.
  std::vector<ULONG> array(tags.size() + 1);
  array[0] = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array.begin() + 1);
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = attachment->DeleteProps(reinterpret_cast<LPSPropTagArray>(array.data()), &problems);
  platform::mapi::MapiBuffer<SPropProblemArray> held(problems);
  // Deleting a property that is not there is reported as a problem, and an attachment without
  // earlier marks has none of them. The result is therefore traced and otherwise ignored.
  if (FAILED(hr) || (problems && problems->cProblem > 0))
    Trace(1, "SetCompressedNameIntoAttachment:The above property errors were expected");

  SString name = formerName;
  LONG flagValue = flag;
  ExchangePropertyArray props;
  ExchangeStringProperty nameProp(props, PR_ATT_REAL_NAME, name);
  ExchangeLongProperty flagProp(props, PR_ATT_COMPRESSED, flagValue);
  if (!props.Set(attachment)) {
    Trace(1, "SetCompressedNameIntoAttachment:Failed to set name '%s', flag %d into attachment",
          formerName.c_str(), static_cast<int>(flag));
    return false;
  }
  Trace(1, "SetCompressedNameIntoAttachment:Set name '%s', flag %d into attachment",
        formerName.c_str(), static_cast<int>(flag));
  return true;
}

// Resolves the three old string names to property tags. It is all or nothing: the tags are zeroed
// first and set only when every name was resolved.
void AttachmentRewrite::DefineProps(LPMAPIPROP object) {
  oldKeyTag_ = oldNameTag_ = oldFlagTag_ = 0;
  MAPINAMEID key{&kOldMarkSet, MNID_STRING, {}};
  // WCHAR and char16_t are both 16 bits wide on Windows, so the cast changes only the type. The
  // constness is dropped because the structure's field takes a plain pointer.
  key.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(kOldKeyNameW));
  MAPINAMEID name{&kOldMarkSet, MNID_STRING, {}};
  name.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(kOldNameNameW));
  MAPINAMEID flag{&kOldMarkSet, MNID_STRING, {}};
  flag.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(kOldFlagNameW));
  LPMAPINAMEID names[] = {&key, &name, &flag};
  LPSPropTagArray ids = nullptr;
  HRESULT hr = object->GetIDsFromNames(3, names, MAPI_CREATE, &ids);
  platform::mapi::MapiBuffer<SPropTagArray> held(ids);
  // GetIDsFromNames can succeed with a warning when single names fail, and marks those with type
  // PT_ERROR. Testing the HRESULT alone would let such a tag through.
  if (FAILED(hr) || !ids || ids->cValues != 3 || PROP_TYPE(ids->aulPropTag[0]) == PT_ERROR ||
      PROP_TYPE(ids->aulPropTag[1]) == PT_ERROR || PROP_TYPE(ids->aulPropTag[2]) == PT_ERROR) {
    Trace(1, "DefineProps:GetIDsFromNames failed");
    return;
  }
  // The returned tags carry an id but no definite type, so the type is filled in here.
  oldKeyTag_ = CHANGE_PROP_TYPE(ids->aulPropTag[0], PT_STRING8);
  oldNameTag_ = CHANGE_PROP_TYPE(ids->aulPropTag[1], PT_STRING8);
  oldFlagTag_ = CHANGE_PROP_TYPE(ids->aulPropTag[2], PT_LONG);
}

// ---------------------------------------------------------------------------------------
// Names and folders

bool AttachmentRewrite::LeadsThroughLink(const SString &path) {
  // Components are looked at from the top: a link is found before a missing part.
  auto facts = platform::win::fileOwnerNoFollow(path);
  // A lookup that fails answers false, so a path that cannot be examined goes on to
  // EnsureFolderExists and the ownership test.
  return facts && facts.value().linkOnPath;
}

bool AttachmentRewrite::IsOwnWorkFolder(const SString &path) {
  auto facts = platform::win::fileOwnerNoFollow(path);
  // Here a failed lookup also answers false, which sends workFolderFor to the temp folder.
  return facts && !facts.value().linkOnPath && facts.value().directory &&
         facts.value().ownedByCaller;
}

// Creates the missing levels of a path from the top down. Answers false when the path has an
// unaccepted form, its share is missing or a level cannot be made; levels created before a failure
// stay.
bool AttachmentRewrite::EnsureFolderExists(const SString &path) {
  if (!IsValidPathPrefix(path)) {
    Trace(1, "ZipMakerData::EnsureFolderExists judged '%s' not valid", path.c_str());
    return false;
  }
  if (folderExists(path))
    return true;
  // The pieces after the first three characters; the first joins those three, so a
  // drive path starts at its first folder and a UNC path at its server.
  std::vector<SString> pieces;
  // "C:\Data\Work" leaves "Data\Work", and the first level built is "C:\Data". "\\SRV\files\zip"
  // leaves "RV\files\zip", and the first piece completes "\\SRV".
  SString rest = path.substr(3);
  size_t from = 0;
  while (from <= rest.size()) {
    size_t cut = rest.find('\\', from);
    SString piece = rest.substr(from, cut == SString::npos ? SString::npos : cut - from);
    // Doubled or trailing backslashes give empty pieces, which are dropped.
    if (!piece.empty())
      pieces.push_back(piece);
    if (cut == SString::npos)
      break;
    from = cut + 1;
  }
  // A bare drive root that does not exist has no level that could be created.
  if (pieces.empty())
    return false;
  SString built = path.substr(0, 3) + pieces[0];
  size_t next = 1;
  if (built.rfind("\\\\", 0) == 0) {
    // The server and its share are one level that must exist already.
    if (next < pieces.size())
      built += "\\" + pieces[next++];
    if (!folderExists(built)) {
      Trace(1, "CompressFolder::EnsureFolderExists failed to verify share '%s'", built.c_str());
      return false;
    }
  }
  // Each round makes sure of one level and then appends the next, so a parent always exists before
  // its child is tried.
  for (;;) {
    if (!folderExists(built) && !CreateDirectoryA(built.c_str(), nullptr)) {
      SString text = trimmedSystemMessage(GetLastError());
      if (text.empty())
        Trace(1, "CompressFolder::EnsureFolderExists failed to create directory '%s'",
              built.c_str());
      else
        Trace(1, "CompressFolder::EnsureFolderExists CreateDirectory for '%s' failed '%s'",
              built.c_str(), text.c_str());
      return false;
    }
    if (next >= pieces.size())
      return true;
    built += "\\" + pieces[next++];
  }
}

bool AttachmentRewrite::IsValidPathPrefix(const SString &path) {
  // The length test guards the three characters indexed below.
  if (path.size() < 3)
    return false;
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Accepts a drive letter with colon and backslash, or two backslashes followed by a letter or
  // digit. Relative paths, forward slashes and "\\?\" or "\\.\" forms are refused.
  if (isLetter(path[0]) && path[1] == ':' && path[2] == '\\')
    return true;
  if (path[0] == '\\' && path[1] == '\\' && (isLetter(path[2]) || isDigit(path[2])))
    return true;
  Trace(1, "IsValidPathPrefix thinks '%s' not a valid path", path.c_str());
  return false;
}

// Compares the text after the last dot with a comma-separated list, ignoring case: "plan.DOCX"
// matches the list "docx,xlsx". Entries are used as written, so one with a leading dot or space
// does not match.
bool AttachmentRewrite::IsOffice2007(const SString &name, const SString &list) {
  Trace(4, "IsOffice2007 checking if attachment is an Office2007 doc type");
  size_t dot = name.rfind('.');
  if (dot == SString::npos)
    return false;
  std::string_view extension(name.c_str() + dot + 1);
  size_t from = 0;
  // The bound includes the end of the list so that the entry after the last comma is examined too;
  // an empty entry is skipped.
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    std::string entry = list.substr(from, comma == SString::npos ? SString::npos : comma - from);
    if (!entry.empty() && platform::iequals(entry, extension)) {
      Trace(1, "IsOffice2007 decided '%s' IS an Office2007 doc type", entry.c_str());
      return true;
    }
    if (comma == SString::npos)
      break;
    from = comma + 1;
  }
  return false;
}

SString AttachmentRewrite::ReplaceExtension(const SString &name, const char *extension) {
  // Only the last extension goes, so "a.tar.gz" keeps "a.tar". The new extension is appended as it
  // is and must bring its own dot. Names from SafeMemberName never start with a dot, so something
  // is always left before it.
  size_t dot = name.rfind('.');
  return (dot == SString::npos ? name : SString(name.substr(0, dot))) + extension;
}

std::optional<SString> AttachmentRewrite::SafeMemberName(const SString &name) {
  // Everything up to the last slash of either kind is dropped, so no folder part reaches the
  // archive: "..\docs\a.txt" becomes "a.txt".
  size_t slash = name.find_last_of("/\\");
  SString base = slash == SString::npos ? name : SString(name.substr(slash + 1));
  SString kept;
  for (char c : base)
    if (c != ':' && !isControl(static_cast<unsigned char>(c)))
      kept += c;
  // Leading dots go as well, so "..name" becomes "name". A base name that is empty or consists of
  // dots alone, such as "..", gives no result, and the attachment is skipped.
  size_t first = kept.find_first_not_of('.');
  if (first == SString::npos)
    return std::nullopt;
  return SString(kept.substr(first));
}
