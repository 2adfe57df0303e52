// A shaped point-to-point link between two network namespaces, for the WebRTC tests:
// copies IP packets between two TUN devices (one in each namespace) through a model of
// a bottleneck link per direction: serialisation at a rate, a drop-tail queue bounded in
// bytes, a fixed delay, random loss, and timed outages.
//
//   link-shaper NETNS_A TUN_A NETNS_B TUN_B CONTROL_SOCKET
//
// The TUN devices exist already (ip tuntap add ... mode tun); NETNS_* name entries of
// /run/netns. CONTROL_SOCKET is a Unix datagram socket made here; each datagram is one
// command, answered with one datagram to the sender:
//   set [rate=BITS_PER_SECOND] [delay=MS] [loss=FRACTION] [queue=BYTES]   (0 rate: unlimited)
//   outage MS          every packet of both directions is dropped for MS from now
//   stats              "a2b forwarded=N queue-drops=N loss-drops=N outage-drops=N b2a ..."
// Prints "ready" once both devices are open. Runs until killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int openTun(const std::string& netns, const std::string& name) {
  const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    std::perror(("link-shaper: namespace " + netns).c_str());
    return -1;
  }
  ::close(ns);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror(("link-shaper: " + name).c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Settings {
  double rate = 0;  // bit/s; 0: unlimited
  Clock::duration delay = 0ms;
  double loss = 0;
  std::size_t queueBytes = 256 * 1024;
};

struct Packet {
  Clock::time_point due;
  std::vector<char> bytes;
};

struct Direction {
  const char* name = "";
  int from = -1, to = -1;
  Clock::time_point linkFreeAt{};
  std::deque<Packet> inFlight;
  unsigned long forwarded = 0, queueDrops = 0, lossDrops = 0, outageDrops = 0;

  // The bytes still waiting to be serialised onto the link.
  double backlogBytes(Clock::time_point now, const Settings& s) const {
    if (s.rate <= 0 || linkFreeAt <= now) return 0;
    return std::chrono::duration<double>(linkFreeAt - now).count() * s.rate / 8;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: link-shaper NETNS_A TUN_A NETNS_B TUN_B CONTROL_SOCKET\n");
    return 2;
  }
  const int a = openTun(argv[1], argv[2]);
  const int b = openTun(argv[3], argv[4]);
  if (a < 0 || b < 0) return 1;

  const int control = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[5]);
  ::unlink(argv[5]);
  if (control < 0 || bind(control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("link-shaper: control socket");
    return 1;
  }

  Settings settings;
  Clock::time_point outageUntil{};
  std::mt19937 random(20270102);
  std::uniform_real_distribution<double> unit(0, 1);
  Direction directions[2];
  directions[0].name = "a2b";
  directions[0].from = a;
  directions[0].to = b;
  directions[1].name = "b2a";
  directions[1].from = b;
  directions[1].to = a;
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<char> buffer(65536);
  for (;;) {
    auto now = Clock::now();
    int timeout = 1000;
    for (auto& d : directions)
      if (!d.inFlight.empty())
        timeout = std::min<int>(timeout, static_cast<int>(std::max<long>(
                                             0, std::chrono::ceil<std::chrono::milliseconds>(d.inFlight.front().due - now)
                                                    .count())));
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) return 1;
    now = Clock::now();

    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto& d = directions[i];
      // A bounded number per wake-up, so the other direction and delivery keep their turn.
      for (int n = 0; n < 256; ++n) {
        const ssize_t got = ::read(d.from, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (now < outageUntil) {
          ++d.outageDrops;
          continue;
        }
        if (settings.loss > 0 && unit(random) < settings.loss) {
          ++d.lossDrops;
          continue;
        }
        if (d.backlogBytes(now, settings) + static_cast<double>(got) > static_cast<double>(settings.queueBytes)) {
          ++d.queueDrops;
          continue;
        }
        Clock::time_point departs = now;
        if (settings.rate > 0) {
          const auto serialisation = std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(static_cast<double>(got) * 8 / settings.rate));
          d.linkFreeAt = std::max(now, d.linkFreeAt) + serialisation;
          departs = d.linkFreeAt;
        }
        Clock::time_point due = departs + settings.delay;
        if (!d.inFlight.empty()) due = std::max(due, d.inFlight.back().due);  // a link keeps its order
        d.inFlight.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + got)});
      }
    }
    for (auto& d : directions)
      while (!d.inFlight.empty() && d.inFlight.front().due <= now) {
        const auto& p = d.inFlight.front();
        if (::write(d.to, p.bytes.data(), p.bytes.size()) > 0) ++d.forwarded;
        d.inFlight.pop_front();
      }

    if (fds[2].revents & POLLIN) {
      char command[512];
      sockaddr_un from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got =
          recvfrom(control, command, sizeof command - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got <= 0) continue;
      command[got] = 0;
      std::istringstream in(command);
      std::string verb;
      in >> verb;
      std::string reply = "ok";
      if (verb == "set") {
        std::string item;
        while (in >> item) {
          const auto eq = item.find('=');
          const std::string key = item.substr(0, eq);
          const double value = eq == std::string::npos ? 0 : std::atof(item.c_str() + eq + 1);
          if (key == "rate") settings.rate = value;
          else if (key == "delay") settings.delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(value));
          else if (key == "loss") settings.loss = value;
          else if (key == "queue") settings.queueBytes = static_cast<std::size_t>(value);
          else reply = "unknown setting " + key;
        }
      } else if (verb == "outage") {
        double ms = 0;
        in >> ms;
        outageUntil = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
      } else if (verb == "stats") {
        std::ostringstream out;
        for (const auto& d : directions)
          out << d.name << " forwarded=" << d.forwarded << " queue-drops=" << d.queueDrops
              << " loss-drops=" << d.lossDrops << " outage-drops=" << d.outageDrops << " ";
        reply = out.str();
      } else {
        reply = "unknown command";
      }
      if (fromLength > sizeof(sa_family_t))
        sendto(control, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
}
