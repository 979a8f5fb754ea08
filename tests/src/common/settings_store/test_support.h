#pragma once

#include "support/test_support.h"

namespace settings_store_test {

using test_support::kPosixHost;
using test_support::ScopedEnv;
using test_support::TempDir;

}  // namespace settings_store_test
