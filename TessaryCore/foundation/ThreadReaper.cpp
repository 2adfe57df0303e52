#include "TessaryCore/foundation/ThreadReaper.hpp"

#include <openssl/ssl.h>

#include <mutex>
#include <utility>
#include <vector>

namespace tessary {

namespace {

using Entry = std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>;

// Usable at any moment of the process's life: a queue may be released on its own thread
// while the process is already running its exit handlers.
std::mutex gMutex;
std::vector<Entry> gThreads;  // guarded by gMutex; untouched once gClosed
bool gClosed = false;         // guarded by gMutex

// Made during static initialisation, while one thread runs. OpenSSL registers its
// clean-up at exit when first initialised; initialising it here registers that clean-up
// first, so the join below runs before it.
struct ExitJoin {
  ExitJoin() { OPENSSL_init_ssl(0, nullptr); }
  // A thread being joined may itself release a queue and hand its thread in: join in
  // rounds until none is left.
  ~ExitJoin() {
    for (;;) {
      std::vector<Entry> batch;
      {
        std::lock_guard guard(gMutex);
        if (gThreads.empty()) {
          gClosed = true;
          return;
        }
        batch.swap(gThreads);
      }
      for (auto& entry : batch)
        if (entry.first.joinable()) entry.first.join();
    }
  }
};
ExitJoin gExitJoin;

}  // namespace

void ThreadReaper::adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
  std::vector<Entry> done;
  {
    std::lock_guard guard(gMutex);
    if (gClosed) {
      thread.detach();
      return;
    }
    for (auto it = gThreads.begin(); it != gThreads.end();) {
      if (it->second->load()) {
        done.push_back(std::move(*it));
        it = gThreads.erase(it);
      } else {
        ++it;
      }
    }
    gThreads.emplace_back(std::move(thread), std::move(finished));
  }
  // Finished threads are joined outside the lock: one may still be handing a thread in.
  for (auto& entry : done) entry.first.join();
}

}  // namespace tessary
