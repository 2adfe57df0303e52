// Runs one Secret Service keychain operation in its own process, so that a test can
// point it at another (or a broken) session bus. Prints "ok", "absent", "value HEX" or
// "status N" and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/keychain/SecretServiceKeychainStore.hpp"

int main(int argc, char** argv) {
  using namespace tessary;
  if (argc != 5) {
    std::fprintf(stderr, "usage: keychain-probe SERVICE ACCOUNT load|save|delete TIMEOUT_MS\n");
    return 2;
  }
  SecretServiceKeychainStore store(argv[1], std::chrono::milliseconds(std::atoi(argv[4])));
  std::string op = argv[3];
  try {
    if (op == "load") {
      auto value = store.load(argv[2]);
      std::printf(value ? "value %s\n" : "absent\n", value ? hexEncode(*value).c_str() : "");
    } else if (op == "save") {
      store.save(bytesFromString("probe"), argv[2]);
      std::printf("ok\n");
    } else {
      store.deleteItem(argv[2]);
      std::printf("ok\n");
    }
  } catch (const Error<KeychainStoreError>& e) {
    std::printf("status %lld\n", static_cast<long long>(e.status().value_or(0)));
  }
  return 0;
}
