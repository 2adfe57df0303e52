/*
 * Passes loopback TCP connections through a simulated link. One thread accepts clients, connects
 * each to the target port and starts two pipe threads, one per direction, which read segments,
 * work out when the link would have carried them and send them on at that time. Both pipes of a
 * connection use the same two descriptors, so they only shut them down; closing is left to the
 * destructor, after the threads are joined. Polls last at most 50 ms, so the stop and stall flags
 * are noticed without a wake-up.
 */
#include "tests/support/SlowLinkRelay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace tessary::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The link's queue lives in these buffers: kept to about a router's.
constexpr int kSocketBuffer = 8 * 1024;
constexpr std::size_t kSegment = 1448;
constexpr std::size_t kUnpacedLimit = 4 * 1024 * 1024;

void smallBuffers(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// listener_, which ok() tests, is set only once the socket is bound and listening; on failure it
// stays -1, the port stays 0 and no thread starts.
SlowLinkRelay::SlowLinkRelay(std::uint16_t targetPort, Link link) : link_(link), targetPort_(targetPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  smallBuffers(fd);  // accepted sockets inherit them
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowLinkRelay::~SlowLinkRelay() {
  stopping_ = true;
  // The acceptor goes first, since it is what adds to pipes_ and sockets_; after that both lists
  // are final.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pipes;
  {
    std::lock_guard guard(mutex_);
    pipes.swap(pipes_);
  }
  for (auto& thread : pipes) thread.join();
  for (int fd : sockets_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void SlowLinkRelay::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    smallBuffers(target);
    auto address = loopback(targetPort_);
    // The target socket still blocks here, so connect() returns the final outcome. Both ends
    // become non-blocking afterwards, because a pipe stuck in send() would miss the stop flag.
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (target >= 0) ::close(target);
      continue;
    }
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
    std::lock_guard guard(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(target);
    pipes_.emplace_back([this, client, target] { pipe(client, target, toTarget_); });
    pipes_.emplace_back([this, client, target] { pipe(target, client, fromTarget_); });
  }
}

void SlowLinkRelay::pipe(int from, int to, std::atomic<std::uint64_t>& counter) {
  struct Chunk {
    SteadyClock::time_point deliverAt;
    std::vector<char> bytes;
    std::size_t offset = 0;
  };
  std::deque<Chunk> line;
  std::size_t lineBytes = 0;
  auto linkFreeAt = SteadyClock::now();
  bool ended = false;
  std::vector<char> buffer(link_.bitsPerSecond > 0 ? kSegment : 64 * 1024);
  while (!stopping_) {
    auto now = SteadyClock::now();
    bool stalled = stalled_;
    // Deliver what has crossed the link.
    bool blocked = false;
    while (!stalled && !line.empty() && line.front().deliverAt <= now) {
      auto& chunk = line.front();
      auto n = ::send(to, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked = true;
        break;
      }
      if (n <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      chunk.offset += std::size_t(n);
      counter += std::uint64_t(n);
      if (chunk.offset == chunk.bytes.size()) {
        lineBytes -= chunk.bytes.size();
        line.pop_front();
      }
    }
    // End of input is passed on only after the queue has drained, and it closes just this
    // direction, so a reply can still flow the other way.
    if (ended && line.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    // Take more only when the link has sent the last segment.
    bool paced = link_.bitsPerSecond > 0;
    bool mayRead = !stalled && !ended && (paced ? linkFreeAt <= now : lineBytes < kUnpacedLimit);
    auto wake = now + std::chrono::milliseconds(50);
    if (!stalled && !line.empty() && !blocked) wake = std::min(wake, line.front().deliverAt);
    if (!stalled && paced && !ended && linkFreeAt > now) wake = std::min(wake, linkFreeAt);
    pollfd fds[2];
    nfds_t count = 0;
    // The source, when polled, takes slot 0. The test after poll() relies on that and checks
    // mayRead as well, since slot 0 may otherwise hold the target or nothing.
    if (mayRead) fds[count++] = {from, POLLIN, 0};
    if (blocked) fds[count++] = {to, POLLOUT, 0};
    // Rounds down: with 0.4 ms left the timeout is 0 and the loop looks again at once, rather than
    // sleeping past the due time.
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    int ready = ::poll(fds, count, int(std::clamp<long long>(timeout, 0, 50)));
    if (ready <= 0 || !mayRead || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    auto n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    now = SteadyClock::now();
    if (paced) {
      auto serialisation = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(double(n) * 8.0 / double(link_.bitsPerSecond)));
      // A segment starts once the link is free and the bytes have been read. At 1 Mbit/s, 1448
      // bytes take 11.584 ms; with a 40 ms delay they are due 51.584 ms after that start, while
      // the next read may come at 11.584 ms, so several segments can be under way together.
      linkFreeAt = std::max(now, linkFreeAt) + serialisation;
    } else {
      linkFreeAt = now;
    }
    lineBytes += std::size_t(n);
    line.push_back({linkFreeAt + link_.delay, std::vector<char>(buffer.begin(), buffer.begin() + n), 0});
  }
}

}  // namespace tessary::test
