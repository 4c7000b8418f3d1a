// platform/mapi/tests/mapi_test_support.h - a small organisation on a temporary machine
//
// OrgFixture lays out a machine root with server SRV1, users alice, bob and carol (each
// with a mailbox and a profile named after them), the administrator "svc", a remote
// user, a list "team" of bob and carol, and the public folders store; it logs sessions
// on by profile name. Helpers read whole tables and streams.
#pragma once

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::mapi::testing {

using com::ComPtr;

// Builds a small mail organisation for each test and removes it afterwards, with helpers that turn
// MAPI calls into plain C++ values. A test usually goes from logon to a store, from there to a
// folder, and then reads or writes through the free functions below. The fixture's openers record
// a test failure and carry on, so they can return an empty pointer that the test should check
// before use. The free functions that write return the HRESULT and leave the check to the caller.
class OrgFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The temporary machine comes first, since the store layout built below lives on it. A failed
    // ASSERT_ returns from SetUp at once, leaving the later steps undone.
    machine_ = std::make_unique<win::testing::TempMachine>();
    ASSERT_FALSE(machine_->root().empty());
    MAPIInitialize(nullptr);
    auto opened = StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    for (auto [alias, name] : {std::pair{"alice", "Alice Able"}, {"bob", "Bob Baker"},
                               {"carol", "Carol Cole"}}) {
      UserLayout user;
      user.alias = alias;
      user.displayName = name;
      ASSERT_EQ(builder_->addUser(user), S_OK) << alias;
      // The profile takes the same name as the alias, which is why tests log on with "alice" or
      // "bob".
      ASSERT_EQ(builder_->addProfile(alias, alias), S_OK) << alias;
    }
    UserLayout admin;
    admin.alias = "svc";
    admin.displayName = "Service Account";
    admin.admin = true;
    ASSERT_EQ(builder_->addUser(admin), S_OK);
    ASSERT_EQ(builder_->addProfile("svc", "svc"), S_OK);
    UserLayout remote;
    remote.alias = "dave";
    remote.displayName = "Dave Outside";
    remote.displayType = DT_REMOTE_MAILUSER;
    // This user has no mailbox and no profile here, only a target address, so tests can't log on
    // as him.
    remote.mailbox = false;
    remote.targetAddress = "SMTP:dave@elsewhere.test";
    remote.smtp = "dave@elsewhere.test";
    ASSERT_EQ(builder_->addUser(remote), S_OK);
    // The list names its members by alias, so it is added after those users exist.
    ASSERT_EQ(builder_->addList("team", "The Team", {"bob", "carol"}), S_OK);
    ASSERT_EQ(builder_->addPublicStore(), S_OK);
  }

  void TearDown() override {
    // Fault rules are held outside the fixture, so they are cleared to keep one test's faults from
    // reaching the next.
    clearFaults();
    // Torn down in the reverse order of SetUp: the builder goes before MAPI, and the machine it
    // worked on goes last.
    builder_.reset();
    MAPIUninitialize();
    machine_.reset();
  }

  ComPtr<IMAPISession> logon(const char* profile) {
    ComPtr<IMAPISession> session;
    // MAPI_NEW_SESSION gives each call a session of its own, so one test can hold sessions for
    // several users at once.
    HRESULT hr = MAPILogonEx(0, const_cast<LPSTR>(profile), nullptr,
                             MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put());
    EXPECT_EQ(hr, S_OK) << "logon " << profile;
    return session;
  }

  ComPtr<IMsgStore> privateStore(IMAPISession* session) {
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePrivateStore(session, store.put()), S_OK);
    return store;
  }

  // A folder of a store by a property of the store that names it.
  ComPtr<IMAPIFolder> folderByTag(IMsgStore* store, ULONG tag, ULONG flags = MAPI_BEST_ACCESS) {
    // The property must hold an entry id, as its value is read as binary below.
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(store, tag, &value), S_OK) << std::hex << tag;
    ComPtr<IMAPIFolder> folder;
    // EXPECT_EQ doesn't stop the function, so this check keeps a failed read from being
    // dereferenced.
    if (!value)
      return folder;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(value->Value.bin.cb, reinterpret_cast<LPENTRYID>(value->Value.bin.lpb),
                               nullptr, flags, &type, reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    // The entry id lies inside this buffer, so it is freed only after OpenEntry has used it.
    MAPIFreeBuffer(value);
    return folder;
  }

  ComPtr<IMAPIFolder> inbox(IMsgStore* store, ULONG flags = MAPI_BEST_ACCESS) {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrMAPIFindInbox(store, &cb, &id), S_OK);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(cb, id, nullptr, flags, &type,
                               reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    MAPIFreeBuffer(id);
    return folder;
  }

  std::unique_ptr<win::testing::TempMachine> machine_;
  std::unique_ptr<StoreBuilder> builder_;
};

// Every row of a table with the columns given.
inline std::vector<std::vector<PropValue>> allRows(IMAPITable* table, std::vector<ULONG> columns) {
  std::vector<std::vector<PropValue>> out;
  // SPropTagArray ends in a variable-length array, so it is laid out in a byte buffer sized for
  // the number of columns.
  std::vector<BYTE> buffer(CbNewSPropTagArray(columns.size()));
  auto* tags = reinterpret_cast<SPropTagArray*>(buffer.data());
  tags->cValues = static_cast<ULONG>(columns.size());
  std::copy(columns.begin(), columns.end(), tags->aulPropTag);
  LPSRowSet rows = nullptr;
  // No restriction, no sort order and a maximum of 0 ask for every row in the table's present
  // order.
  HRESULT hr = HrQueryAllRows(table, tags, nullptr, nullptr, 0, &rows);
  EXPECT_EQ(hr, S_OK);
  if (FAILED(hr))
    return out;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    std::vector<PropValue> row;
    // A column the row lacks still arrives, as an error value, so the position in the inner vector
    // matches the position in columns.
    for (ULONG j = 0; j < rows->aRow[i].cValues; ++j) {
      PropValue v;
      EXPECT_EQ(propValueFromSPropValue(rows->aRow[i].lpProps[j], &v), S_OK);
      row.push_back(v);
    }
    out.push_back(std::move(row));
  }
  FreeProws(rows);
  return out;
}

// A failed read ends the loop just like the end of the stream, so the result may be cut short
// without notice. attachmentData reports such failures instead.
inline std::string readAll(IStream* stream) {
  std::string out;
  char buffer[4096];
  // Bounds the loop at a million reads, about 4 GB, so a stream that never ends can't hang the
  // test.
  for (int guard = 0; guard < 1000000; ++guard) {
    ULONG read = 0;
    if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0)
      break;
    out.append(buffer, read);
  }
  return out;
}

inline HRESULT writeAll(IStream* stream, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ULONG written = 0;
    // Writes at most 64 KB at a time: 150000 bytes go out as 65536, 65536 and 18928 when each
    // piece is taken whole.
    ULONG piece = static_cast<ULONG>(std::min<size_t>(data.size() - done, 65536));
    if (HRESULT hr = stream->Write(data.data() + done, piece, &written); FAILED(hr))
      return hr;
    // Advances by what the stream took, so after a short write the rest is sent again.
    done += written;
  }
  return S_OK;
}

// Writes `data` as an attachment's whole data through a new stream.
inline HRESULT writeAttachmentData(IAttach* attach, const std::string& data) {
  ComPtr<IStream> stream;
  if (HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                        MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(stream.put()));
      FAILED(hr))
    return hr;
  return writeAll(stream.get(), data);
}

// One string property of an object ("" when missing).
inline std::string textProp(IMAPIProp* object, ULONG tag) {
  LPSPropValue value = nullptr;
  if (FAILED(HrGetOneProp(object, tag, &value)))
    return {};
  // Copied into a std::string before the buffer is freed. The tag must be of an 8-bit string type,
  // since lpszA is read.
  std::string out = value->Value.lpszA ? value->Value.lpszA : "";
  MAPIFreeBuffer(value);
  return out;
}

// A failed read gives the missing value, so pass another one where -1 could be a real value.
inline LONG longProp(IMAPIProp* object, ULONG tag, LONG missing = -1) {
  LPSPropValue value = nullptr;
  if (FAILED(HrGetOneProp(object, tag, &value)))
    return missing;
  LONG out = value->Value.l;
  MAPIFreeBuffer(value);
  return out;
}

inline HRESULT setText(IMAPIProp* object, ULONG tag, const char* text) {
  SPropValue value{tag, 0, {}};
  // The structure's field is not const, hence the cast; the value only points to the caller's
  // text.
  value.Value.lpszA = const_cast<LPSTR>(text);
  return HrSetOneProp(object, &value);
}

inline HRESULT setLong(IMAPIProp* object, ULONG tag, LONG number) {
  SPropValue value{tag, 0, {}};
  value.Value.l = number;
  return HrSetOneProp(object, &value);
}

// An attachment's data ("" when it has none), read through a stream: a property read
// refuses values over 32 KB. Any failure but a missing value fails the calling test.
inline std::string attachmentData(IAttach* attach) {
  ComPtr<IStream> stream;
  HRESULT opened = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                                        reinterpret_cast<LPUNKNOWN*>(stream.put()));
  std::string data;
  if (opened == MAPI_E_NOT_FOUND)
    return data;
  EXPECT_EQ(opened, S_OK);
  char chunk[8192];
  // An opening that failed leaves the stream empty, so the loop is skipped and the failure
  // recorded above stands.
  while (stream) {
    ULONG read = 0;
    if (HRESULT hr = stream->Read(chunk, sizeof chunk, &read); FAILED(hr)) {
      ADD_FAILURE() << "attachment stream Read gave " << std::hex << hr;
      break;
    }
    if (read == 0)
      break;
    data.append(chunk, read);
  }
  return data;
}

} // namespace platform::mapi::testing
