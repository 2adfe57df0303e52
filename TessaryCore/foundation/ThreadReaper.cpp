#include "TessaryCore/foundation/ThreadReaper.hpp"

#include <openssl/ssl.h>

namespace tessary {

// OpenSSL registers its clean-up at exit when first initialised. Initialising it first
// makes the reaper go before that clean-up, so threads that used TLS end while OpenSSL
// can still free their per-thread state.
ThreadReaper::ThreadReaper() { OPENSSL_init_ssl(0, nullptr); }

ThreadReaper& ThreadReaper::instance() {
  static ThreadReaper reaper;
  return reaper;
}

void ThreadReaper::adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
  std::lock_guard guard(mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->second->load()) {
      it->first.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.emplace_back(std::move(thread), std::move(finished));
}

// A thread being joined may itself release a queue and hand its thread in: join in rounds
// until none is left.
ThreadReaper::~ThreadReaper() {
  for (;;) {
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> batch;
    {
      std::lock_guard guard(mutex_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& entry : batch)
      if (entry.first.joinable()) entry.first.join();
  }
}

}  // namespace tessary
