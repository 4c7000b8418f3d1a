// gateway/config/tests/binding_test_support.h - reading back the event bindings a test made
//
// The enabled pre-categorisation bindings of one virtual server from the current
// machine's binding store, and one property of a binding's bag.
#pragma once

#include "platform/smtp/event_binding_store.h"
#include "platform/win/machine_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindingtest {

inline std::vector<platform::smtp::EventBinding> bindingsOf(LONG instance) {
  auto source =
      platform::smtp::bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, instance));
  auto eventType = platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE);
  auto bindings = platform::smtp::enabledBindings(platform::win::machineRoot(), source, eventType);
  EXPECT_TRUE(bindings) << bindings.detail();
  return bindings ? *bindings : std::vector<platform::smtp::EventBinding>{};
}

// The named property's data, or "<none>".
inline std::string property(const std::vector<platform::smtp::BindingProperty> &bag,
                            const std::string &name, unsigned short *type = nullptr) {
  for (const auto &p : bag)
    if (p.name == name) {
      if (type)
        *type = p.type;
      return p.data;
    }
  return "<none>";
}

} // namespace bindingtest
