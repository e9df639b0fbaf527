// Test support: a user of a computer at a session of his own, as a remote desktop logon leaves him.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/accounts/token.h"
#include "platform/sessions/sessions.h"

namespace kes::testing {

// Logs `user`, an account of the computer, on with his password and opens his session at `station` (the
// console unless named), its id in `session`. A refusal fails the test: call it in ASSERT_NO_FATAL_FAILURE.
inline void logOnSession(const machine::Machine& computer, std::u16string_view user, std::u16string_view password,
                         DWORD& session, std::u16string station = u"Console", std::u16string clientName = {}) {
  accounts::TokenPtr token;
  ASSERT_EQ(accounts::logonUser(computer, user, u".", password, LOGON32_LOGON_INTERACTIVE, token,
                                accounts::LogonOrigin::Local),
            0u);
  sessions::LogonRequest request;
  request.token = token;
  request.station = std::move(station);
  request.clientName = std::move(clientName);
  ASSERT_EQ(sessions::Sessions(computer).logon(request, session), 0u);
}

}  // namespace kes::testing
