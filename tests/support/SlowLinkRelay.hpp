#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::test {

// A slow link between two loopback TCP peers: listens on 127.0.0.1 (a port of its own)
// and relays each accepted connection to 127.0.0.1:targetPort. Each direction is paced
// to the link's rate (bytes are taken off the socket only as fast as the link sends
// them, so the sender's TCP feels the bottleneck) and then delayed by the one-way delay.
// Its sockets have small buffers, so the link's own queue stays small, as a router's
// would. Bounded: the bytes on the link are at most rate × delay plus one segment (4 MiB
// when unpaced). While stalled nothing moves either way.
class SlowLinkRelay {
 public:
  struct Link {
    std::int64_t bitsPerSecond = 0;      // 0: unpaced
    std::chrono::milliseconds delay{0};  // each way
  };

  SlowLinkRelay(std::uint16_t targetPort, Link link);
  ~SlowLinkRelay();
  SlowLinkRelay(const SlowLinkRelay&) = delete;
  SlowLinkRelay& operator=(const SlowLinkRelay&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  void setStalled(bool stalled) { stalled_ = stalled; }
  // Bytes delivered towards the target (the host) and back (the phone).
  std::uint64_t bytesToTarget() const { return toTarget_; }
  std::uint64_t bytesFromTarget() const { return fromTarget_; }

 private:
  void acceptLoop();
  void pipe(int from, int to, std::atomic<std::uint64_t>& counter);

  Link link_;
  std::uint16_t targetPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::uint64_t> toTarget_{0};
  std::atomic<std::uint64_t> fromTarget_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards the fields below
  std::vector<std::thread> pipes_;
  std::vector<int> sockets_;
};

}  // namespace tessary::test
