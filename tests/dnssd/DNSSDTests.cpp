// Runs inside the test network namespace (scripts/netns-exec), against its own avahi-daemon.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/UUID.hpp"
#include "TessaryCore/lan/BonjourHostBrowser.hpp"
#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "platform/dnssd/AvahiHostServiceBrowser.hpp"
#include "platform/dnssd/AvahiServiceAdvertiser.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// The environment variable is tested first, so outside the namespace no avahi-browse is started.
// Inside it, timeout ends a browse that hangs after 10 s and kills it 2 s later if it is still
// there.
bool avahiAvailable() {
  return test::environment("TESSARY_NETNS_ACTIVE") == "1" &&
         test::runCommand("timeout -k 2 10 avahi-browse -pt _tessary._tcp >/dev/null 2>&1").status == 0;
}

#define REQUIRE_AVAHI() TESSARY_REQUIRE_SERVICE(avahiAvailable(), "avahi-daemon in the test network namespace")

// One resolved line of `avahi-browse -rpt`: =;iface;proto;name;type;domain;host;address;port;txt
struct ResolvedLine {
  std::string interface, protocol, name, type, domain, host, address, port, txt;
};

// Takes one snapshot by running avahi-browse to its end, so each call blocks and callers poll it
// to see a change. Empty output gives an empty list.
std::vector<ResolvedLine> browseResolved() {
  auto result = test::runCommand("timeout -k 2 10 avahi-browse -rpt _tessary._tcp 2>/dev/null");
  std::vector<ResolvedLine> lines;
  std::istringstream in(result.output);
  std::string line;
  while (std::getline(in, line)) {
    // Keeps lines that begin with "=;", the resolved ones; lines with another mark carry no
    // address, port or TXT.
    if (line.rfind("=;", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Nine fields are cut at semicolons and the tenth takes the rest, so semicolons inside the TXT
    // survive. A short line still yields ten: "=;eth0;IPv4;n" gives four fields, then start stays
    // at line.size() and six empty ones follow, which keeps fields[9] valid.
    for (int i = 0; i < 9; ++i) {
      auto end = line.find(';', start);
      fields.push_back(line.substr(start, end - start));
      start = end == std::string::npos ? line.size() : end + 1;
    }
    fields.push_back(line.substr(start));
    lines.push_back({fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8], fields[9]});
  }
  return lines;
}

// One service can give several lines, one for each interface and IP family, so callers test for
// empty or a minimum, not for exactly one.
std::vector<ResolvedLine> linesNamed(const std::string& name) {
  std::vector<ResolvedLine> out;
  for (auto& l : browseResolved())
    if (l.name == name) out.push_back(l);
  return out;
}

bool isListening(const std::shared_ptr<BonjourHostServer>& server) { return server->boundPort() != 0; }

TEST(DNSSDAdvertisement, ListenerIsAdvertisedWithoutTXTAndWithdrawnOnStop) {
  REQUIRE_AVAHI();
  auto hostID = UUID::random();
  // A random part in the name keeps the lookups from matching another run's service.
  std::string name = "Tessary-" + hostID.uuidString().substr(0, 8);
  auto advertiser = std::make_shared<AvahiServiceAdvertiser>();
  auto server = BonjourHostServer::make(name, advertiser);
  server->start();
  ASSERT_TRUE(waitUntil([&] { return isListening(server); }, 5s));
  EXPECT_EQ(server->boundPort(), 49220);

  std::vector<ResolvedLine> lines;
  // The condition stores its result in lines, so the checks below read the same snapshot that
  // ended the wait.
  ASSERT_TRUE(waitUntil([&] { return !(lines = linesNamed(name)).empty(); }, 15s)) << "never advertised";
  // Equal names show that the service was not renamed on publication.
  EXPECT_EQ(advertiser->publishedName(), name);
  for (const auto& l : lines) {
    EXPECT_EQ(l.type, "_tessary._tcp");
    EXPECT_EQ(l.domain, "local");
    EXPECT_EQ(l.port, "49220");
    EXPECT_EQ(l.txt, "") << "a TXT record was published";
  }

  server->stop();
  EXPECT_TRUE(waitUntil([&] { return linesNamed(name).empty(); }, 15s)) << "still advertised after stop";
}

// The names are picked to test the order: by bytes "T" sorts before "t", yet the lowercase name is
// expected first, so sorting must ignore case. B is also started before A, so start order would
// not pass either.
TEST(DNSSDBrowser, ListsOurListenersOnceEachSortedAndConnects) {
  REQUIRE_AVAHI();
  auto advertiserB = std::make_shared<AvahiServiceAdvertiser>();
  auto advertiserA = std::make_shared<AvahiServiceAdvertiser>();
  // Both servers pass port 0 instead of sharing the default one, and the expected endpoints read
  // the real port from boundPort().
  auto serverB = BonjourHostServer::make("Tessary-BBBB0001", advertiserB, 0);
  auto serverA = BonjourHostServer::make("tessary-aaaa0002", advertiserA, 0);
  // The counters are atomic and shared with the callbacks, which may run on another thread.
  auto received = std::make_shared<std::atomic<int>>(0);
  serverA->onConnection = [received](std::shared_ptr<LANConnection> connection) {
    // A strong pointer here would make the connection own itself through its own onFrame.
    auto weak = std::weak_ptr<LANConnection>(connection);
    connection->onFrame = [received, weak](Bytes frame) {
      if (frame == bytesFromString("hello")) ++*received;
      if (auto c = weak.lock()) c->send(bytesFromString("welcome"));
    };
  };
  serverB->start();
  serverA->start();
  ASSERT_TRUE(waitUntil([&] { return isListening(serverA) && isListening(serverB); }, 5s));

  auto main = std::make_shared<ManualMainQueue>();
  auto browser = BonjourHostBrowser::make(std::make_shared<AvahiHostServiceBrowser>(), main);
  browser->start();
  // Each service is seen on two interfaces and both IP families, and listed once.
  std::vector<DiscoveredHost> expected{{"tessary-aaaa0002", {"10.231.0.1", serverA->boundPort()}},
                                       {"Tessary-BBBB0001", {"10.231.0.1", serverB->boundPort()}}};
  // The whole list is compared, so a duplicate, a wrong order or a wrong endpoint keeps the wait
  // going until it fails.
  EXPECT_TRUE(main->runUntil([&] { return browser->hosts() == expected; }, 20s))
      << "hosts: " << browser->hosts().size();
  EXPECT_EQ(browser->stateDescription(), "ready");
  // At least three raw lines prove that there were duplicates for the browser to merge.
  EXPECT_GE(linesNamed("tessary-aaaa0002").size(), 3u) << "the namespace should show the service per interface and family";

  // The listed endpoint reaches the listener.
  ASSERT_FALSE(browser->hosts().empty());
  // The front entry is serverA, the one whose onConnection answers "hello" with "welcome".
  auto client = LANConnection::connecting(browser->hosts().front().endpoint);
  auto replies = std::make_shared<std::atomic<int>>(0);
  client->onFrame = [replies](Bytes frame) {
    if (frame == bytesFromString("welcome")) ++*replies;
  };
  client->start();
  client->send(bytesFromString("hello"));
  EXPECT_TRUE(waitUntil([&] { return received->load() == 1 && replies->load() == 1; }, 5s));
  client->cancel();

  // A withdrawn listener leaves the list.
  serverB->stop();
  EXPECT_TRUE(main->runUntil([&] { return browser->hosts().size() == 1; }, 20s));
  // A failed EXPECT does not end the test, so front() needs its own guard against an empty list.
  if (!browser->hosts().empty()) {
    EXPECT_EQ(browser->hosts().front().name, "tessary-aaaa0002");
  }

  browser->stop();
  EXPECT_TRUE(main->runUntil([&] { return browser->stateDescription() == "cancelled"; }, 5s));
  serverA->stop();
  // Waiting for the withdrawal keeps this fixed name from lingering after the test.
  EXPECT_TRUE(waitUntil([&] { return linesNamed("tessary-aaaa0002").empty(); }, 15s));
}

}  // namespace
}  // namespace tessary
