// Test support: the SMTP sink every mail test shares.
#pragma once

#include "platform/tests/smtp_sink.h"
