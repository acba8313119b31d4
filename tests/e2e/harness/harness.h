// Everything an end-to-end test needs; see tests/e2e/test_smoke.cpp for the pattern.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/harness/dbus_service.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/server.h"
#include "tests/e2e/harness/session.h"
#include "tests/e2e/harness/wait.h"
#include "tests/e2e/harness/x11.h"
