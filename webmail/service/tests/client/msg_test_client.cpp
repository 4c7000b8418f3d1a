// webmail/service/tests/client/msg_test_client.cpp - a front end's calls, for the RPC tests
//
//   msg_test_client COMMAND ARGUMENT [COMMAND ARGUMENT]...
//     mailbox URL | message TAG | name INDEX | trace SERVER | count -
// Creates PnOWAService.Msg out of process and makes the calls in order on the one
// object, printing "hr 0x........" for each (and "name TEXT" after a good name, "count N"
// after a good count). The machine root comes from the environment, as for every program.

#include "webmail/service/MsgInterface.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 2;
  platform::com::registerInterfaceProxy<IMsg2, MsgProxy>();
  {
    platform::com::ComPtr<IMsg2> msg;
    HRESULT hr = CoCreateInstance(CLSID_Msg, nullptr, CLSCTX_LOCAL_SERVER, IID_IMsg2,
                                  msg.putVoid());
    if (FAILED(hr)) {
      std::printf("hr 0x%08x\n", static_cast<unsigned>(hr));
    } else {
      for (int i = 1; i + 1 < argc; i += 2) {
        const std::string command = argv[i];
        platform::com::Bstr argument = platform::com::Bstr::fromUtf8(argv[i + 1]);
        platform::com::Bstr text;
        LONG count = 0;
        if (command == "mailbox")
          hr = msg->Mailbox(0, argument);
        else if (command == "message")
          hr = msg->Message(0, argument);
        else if (command == "name")
          hr = msg->get_GetAttachmentName(0, std::atoi(argv[i + 1]), text.put());
        else if (command == "trace")
          hr = msg->ServerForConfig(0, argument, VARIANT_TRUE);
        else if (command == "count")
          hr = msg->get_GetAttachmentCount(0, &count);
        else
          hr = E_INVALIDARG;
        std::printf("hr 0x%08x\n", static_cast<unsigned>(hr));
        if (SUCCEEDED(hr) && command == "name")
          std::printf("name %s\n", text.toUtf8().c_str());
        if (SUCCEEDED(hr) && command == "count")
          std::printf("count %d\n", static_cast<int>(count));
      }
    }
  }
  std::fflush(stdout);
  CoUninitialize();
  return 0;
}
