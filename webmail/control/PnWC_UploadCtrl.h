// webmail/control/PnWC_UploadCtrl.h - the upload control: choose, zip on this computer, post
//
// CPnWC_UploadCtrl is the push button with which a web-mail user attaches a file. A
// click disables it, lets the user choose a file (and, where Config allows, a mode),
// zips a file over 1024 bytes when Config is valid and the file is no ".ZIP", posts it
// to Acceptor on Http_host as one multipart form (HTTP/1.0, "multipart/form-data,
// boundary=<uuid>", the file part FileData and the fields MessageID, OriginalName,
// FileSize, FileCurrentMode, UserRequestedMode), fires Success or Fail(reason), removes
// its temporary ZIP and enables itself again. Zipping and posting run beside the window
// thread, so the button keeps showing its captions meanwhile.
// Not as first designed, each a fault mended:
// - Only the page's own server, over the page's scheme, gets a file (site lock); a
//   page that names another is refused before anything is read or sent.
// - filename is the sent file's name, never the user's folders; names with a double
//   quote or a control character (none of which a Windows name may hold) are refused,
//   so that no name can end a header of the form.
// - The answer's status decides: 2xx is Success, any other status is Fail with it.
// - A request the server dropped unanswered is sent again at most twice.
// - Sizes are 64-bit: the size text is right past 2 GiB, and a file of 4 GiB or more
//   (whose request length cannot be declared) is refused up front; the file is read in
//   pieces, not mapped whole.
// Failures: every failure ends in Fail with its text (kUpload* texts, the Err_ properties);
//   the reason is empty when the user cancelled.
// Security: Config, Acceptor, Http_host and MessageID come from the page; the site lock
//   bounds where a file goes, and the server checks every mode it is given again.
#pragma once

#include "webmail/control/PnWC_Client.h"

#include "common/ConfigString.h"

#include "platform/ui/ui_ole_control.h"

#include <cstdint>
#include <string>

inline constexpr const char kUploadAgent[] = "Qarv Plim Compression";
inline constexpr const char kUploadEvent1[] =
    "Failed to establish a connection to the server (event 1 error %d)";
inline constexpr const char kUploadEvent2[] =
    "Failed to establish a connection to the server (event 2 error1 %d error2 %d reason \"%s\")";
inline constexpr const char kUploadEvent3[] =
    "Failed to establish a connection to the server (event 3 error %d)";
inline constexpr const char kUploadEvent4[] =
    "Failed to establish a connection to the server (event 4 error %d)";
inline constexpr const char kUploadEvent5[] =
    "Failed to send the file data to the server (event 5 error %d)";
inline constexpr const char kUploadEvent6[] =
    "Failed to send the file data to the server (event 6 error %d)";
inline constexpr const char kUploadEvent7[] =
    "Failed to send the file data to the server (event 7 error %d)";
inline constexpr const char kUploadStatusFailure[] =
    "Failed to send the file data to the server (status %d)";
inline constexpr const char kUploadNotPageServer[] =
    "Failed to establish a connection to the server (not the page's own server)";
inline constexpr const char kUploadCompressFailure[] = "Failed to compress the file (error %d)";
// How many times one request is sent at most (the first time and two more).
inline constexpr int kUploadSendRounds = 3;

class CPnWC_UploadCtrl
    : public COleControl<CPnWC_UploadCtrl, DIID__DPnWC_UploadEvents, CLSID_PnWC_Upload> {
public:
  CPnWC_UploadCtrl();
  ~CPnWC_UploadCtrl() override;

  // What ChooseAndPrepareFile gives PostFile.
  struct PreparedFile {
    std::string fileToSend; // the temporary ZIP or the user's file
    std::string fileName;   // the user's file name, without folder
    std::string sizeText;
    std::string currentMode;
    std::string requestedMode;
  };

  bool ChooseAndPrepareFile(PreparedFile &prepared, std::string &reason);
  bool PostFile(const PreparedFile &prepared, bool secure, std::string &reason);

protected:
  void DoPropExchange(CPropExchange *px) override;
  void OnCommand(WORD code) override;
  void OnCreateWindow() override;

private:
  void OnButtonClicked();

  std::string m_Config, m_MessageID, m_Acceptor, m_Http_host, m_SSL;
  std::string m_Text, m_TextChoose, m_TextCompressing, m_TextUploading;
  std::string m_Dialog_Choose_a_file, m_Dialog_All_files;
  std::string m_Err_File_is_not_readable, m_Err_File_is_hidden, m_Err_File_is_a_system_file;
  std::string m_Err_Failed_to_read_the_file;
  ConfigString m_config;
};
