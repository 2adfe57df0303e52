#pragma once

#include <memory>
#include <string>

#include "TessaryCore/protocol/KeychainStore.hpp"

namespace tessary::test {

// A Secret Service store under a service name of its own, so parallel tests don't
// share items; null when the test session has no Secret Service.
std::shared_ptr<KeychainStore> makeTestKeychain(const std::string& name);

}  // namespace tessary::test
