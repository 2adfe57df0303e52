/*
 * Checks how hosts are found, in three stages: validating an address entered by hand, reducing raw
 * browse results to a host list, and publishing that list from a browser object. The first two are
 * called directly, mostly from tables of cases. The third runs on a fake platform browser and a
 * main queue driven by the test, so the test decides when reports come in and when their effects
 * may show.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/lan/BonjourHostBrowser.hpp"
#include "TessaryCore/lan/LANTransportError.hpp"
#include "TessaryCore/lan/PrivateRemoteEndpoint.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// --- Hand-entered endpoints.

struct EndpointCase {
  // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string address;
  std::uint16_t port;
  const char* stored;  // null: refused
};

class PrivateRemoteEndpointRules : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(PrivateRemoteEndpointRules, ValidatesAndTrims) {
  const auto& c = GetParam();
  // A refused address must throw connectionUnavailable; FAIL is reached only if make returned
  // normally.
  if (!c.stored) {
    try {
      PrivateRemoteEndpoint::make(c.address, c.port);
      FAIL() << "accepted";
    } catch (const Error<LANTransportError>& e) {
      EXPECT_EQ(e.value(), LANTransportError::connectionUnavailable);
    }
    return;
  }
  auto endpoint = PrivateRemoteEndpoint::make(c.address, c.port);
  EXPECT_EQ(endpoint.address, c.stored);
  EXPECT_EQ(endpoint.port, c.port);
  // The trimmed address, not the text as entered, must reach the endpoint used for connecting.
  EXPECT_EQ(endpoint.endpoint(), (LANEndpoint{c.stored, c.port}));
}

// White space is trimmed at the ends, Unicode spaces included, but refused inside. Ports 1 and
// 65535 are the ends of the accepted range, and 0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateRemoteEndpointRules,
    ::testing::Values(EndpointCase{"IPv4WithSpacesAround", "  192.168.1.20  ", 49220, "192.168.1.20"},
                      EndpointCase{"TabsAndLineBreaksAround", "\t\nhost.local\r\n", 1, "host.local"},
                      EndpointCase{"NoBreakSpaceAround", "\xC2\xA0mac.local\xE2\x80\x83", 65535, "mac.local"},
                      EndpointCase{"IPv6", "fe80::1%en0", 8080, "fe80::1%en0"},
                      EndpointCase{"SpacesOnly", "    ", 49220, nullptr},
                      EndpointCase{"Empty", "", 49220, nullptr},
                      EndpointCase{"InnerSpace", "my host", 49220, nullptr},
                      EndpointCase{"InnerTab", "my\thost", 49220, nullptr},
                      EndpointCase{"InnerIdeographicSpace", "my\xE3\x80\x80host", 49220, nullptr},
                      EndpointCase{"Length254", std::string(254, 'a'), 49220, nullptr},
                      EndpointCase{"PortZero", "192.168.1.20", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The 253-character address is accepted (the table's expected value would not fit a literal).
TEST(PrivateRemoteEndpoint, LengthLimitCountsCharactersNotBytes) {
  // Together with the table's 254-character case this fixes the limit from both sides.
  EXPECT_EQ(PrivateRemoteEndpoint::make(std::string(253, 'a'), 1).address.size(), 253u);
  std::string accented;
  for (int i = 0; i < 253; ++i) accented += "e\xCC\x81";  // e + combining acute: one character each
  // Each character takes three bytes here, so 253 of them make 759 bytes and a limit on bytes
  // would refuse the address.
  EXPECT_EQ(PrivateRemoteEndpoint::make(accented, 1).address, accented);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // 200 characters, 400 bytes
  EXPECT_NO_THROW(PrivateRemoteEndpoint::make(wide, 1));
  // One more plain letter makes 254 characters, the first length refused.
  EXPECT_THROW(PrivateRemoteEndpoint::make(accented + "e", 1), Error<LANTransportError>);
}

TEST(PrivateRemoteEndpoint, CodesPlainlyWithoutValidation) {
  auto endpoint = PrivateRemoteEndpoint::make(" 10.0.0.2 ", 49220);
  // Trimming happened in make, so the encoded text already holds the short address.
  EXPECT_EQ(ProtocolCoding::encodeString(endpoint), R"({"address":"10.0.0.2","port":49220})");
  // Reading takes the values as they stand: neither trimmed nor checked.
  auto read = ProtocolCoding::decode<PrivateRemoteEndpoint>(std::string_view(R"({"address":"  x y ","port":0})"));
  // A decoded value can therefore be one that make would refuse, here with an inner space and port
  // 0.
  EXPECT_EQ(read, (PrivateRemoteEndpoint{"  x y ", 0}));
  // 65536 is one more than a 16-bit port can hold; decoding must fail rather than wrap to 0.
  EXPECT_THROW(ProtocolCoding::decode<PrivateRemoteEndpoint>(std::string_view(R"({"address":"a","port":65536})")),
               DecodingError);
  EXPECT_THROW(ProtocolCoding::decode<PrivateRemoteEndpoint>(std::string_view(R"({"port":1})")), DecodingError);
}

// --- Building the host list from the responder's results.

BrowseResult result(std::string name, int interface, std::optional<LANEndpoint> endpoint) {
  return {std::move(name), "_tessary._tcp", "local", interface, std::move(endpoint)};
}

struct ListCase {
  const char* name;
  std::vector<BrowseResult> results;
  // Expected in exactly this order, since the comparison covers the sorting as well.
  std::vector<DiscoveredHost> hosts;
};

class HostList : public ::testing::TestWithParam<ListCase> {};

TEST_P(HostList, IsOnePerNameSortedIgnoringCase) {
  EXPECT_EQ(BonjourHostBrowser::hostsFromResults(GetParam().results), GetParam().hosts);
}

// Results are merged by exact name, then one endpoint is kept. For "Tessary-1" the candidates are
// IPv4 on interface 3, IPv6 on interface 2 and IPv4 on interface 2; the last wins, by family and
// by lower interface number. With IPv6 alone, interface 2 wins over 4. Letter case is ignored for
// sorting but not for merging, so "Mac" and "mac" both stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostList,
    ::testing::Values(
        ListCase{"SortedByNameIgnoringCase",
                 {result("beta", 2, LANEndpoint{"10.0.0.2", 1}), result("Alpha", 2, LANEndpoint{"10.0.0.1", 1}),
                  result("gamma", 2, LANEndpoint{"10.0.0.3", 1})},
                 {{"Alpha", {"10.0.0.1", 1}}, {"beta", {"10.0.0.2", 1}}, {"gamma", {"10.0.0.3", 1}}}},
        ListCase{"OncePerInterfaceAndFamilyIsOneHostPreferringIPv4",
                 {result("Tessary-1", 3, LANEndpoint{"10.0.1.1", 7}), result("Tessary-1", 2, LANEndpoint{"fd00::1", 7}),
                  result("Tessary-1", 2, LANEndpoint{"10.0.0.1", 7})},
                 {{"Tessary-1", {"10.0.0.1", 7}}}},
        ListCase{"IPv6OnlyHostKeepsItsAddress",
                 {result("Tessary-2", 4, LANEndpoint{"fe80::2%eth1", 7}),
                  result("Tessary-2", 2, LANEndpoint{"fe80::1%eth0", 7})},
                 {{"Tessary-2", {"fe80::1%eth0", 7}}}},
        ListCase{"UnresolvedResultIsNotListed",
                 {result("pending", 2, std::nullopt), result("ready", 2, LANEndpoint{"10.0.0.9", 9})},
                 {{"ready", {"10.0.0.9", 9}}}},
        ListCase{"UnresolvedTwinDoesNotHideResolvedOne",
                 {result("host", 2, std::nullopt), result("host", 3, LANEndpoint{"10.0.0.9", 9})},
                 {{"host", {"10.0.0.9", 9}}}},
        ListCase{"SameNameDifferentCaseAreTwoHosts",
                 {result("mac", 2, LANEndpoint{"10.0.0.1", 1}), result("Mac", 2, LANEndpoint{"10.0.0.2", 1})},
                 {{"Mac", {"10.0.0.2", 1}}, {"mac", {"10.0.0.1", 1}}}},
        ListCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveredHost, EqualityAndHashCoverNameAndEndpoint) {
  DiscoveredHost a{"Tessary-1", {"10.0.0.1", 1}};
  DiscoveredHost b{"Tessary-1", {"10.0.0.1", 2}};
  EXPECT_NE(a, b);
  // The id stays the same when only the port differs, although the two values are unequal.
  EXPECT_EQ(a.id(), b.id());
  // The second a is a duplicate and b differs by port, so two entries remain.
  std::unordered_set<DiscoveredHost> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

// --- The browser object: what reaches the main thread, and when.

class FakeServiceBrowser final : public ServiceBrowser {
 public:
  // Records the type and reports nothing by itself; the test plays the platform by calling the
  // callbacks directly.
  void start(const std::string& type) override { startedType = type; }
  // Reports cancelled from inside the call, which lets the test follow stop through to the
  // published description.
  void stop() override {
    if (onStateChange) onStateChange({ServiceBrowserState::Kind::cancelled, {}});
  }
  std::string startedType;
};

TEST(BonjourHostBrowser, PublishesStateAndHostsOnTheMainQueueOnly) {
  auto main = std::make_shared<ManualMainQueue>();
  auto platform = std::make_shared<FakeServiceBrowser>();
  auto browser = BonjourHostBrowser::make(platform, main);
  int hostChanges = 0, stateChanges = 0;
  browser->onHostsChange = [&] { ++hostChanges; };
  browser->onStateDescriptionChange = [&] { ++stateChanges; };
  EXPECT_EQ(browser->stateDescription(), "Idle");
  EXPECT_TRUE(browser->hosts().empty());

  browser->start();
  EXPECT_EQ(platform->startedType, "_tessary._tcp");
  platform->onStateChange({ServiceBrowserState::Kind::ready, {}});
  platform->onResultsChange({result("beta", 2, LANEndpoint{"10.0.0.2", 1}), result("Alpha", 2, LANEndpoint{"10.0.0.1", 1})});
  // Nothing changes until the main queue runs.
  EXPECT_EQ(browser->stateDescription(), "Idle");
  EXPECT_TRUE(browser->hosts().empty());
  // Hosts and state are counted separately, so the wait asks for one change of each.
  ASSERT_TRUE(main->runUntil([&] { return hostChanges == 1 && stateChanges == 1; }, 5s));
  EXPECT_EQ(browser->stateDescription(), "ready");
  ASSERT_EQ(browser->hosts().size(), 2u);
  EXPECT_EQ(browser->hosts()[0].name, "Alpha");

  // The same list again is no change.
  platform->onResultsChange({result("Alpha", 3, LANEndpoint{"10.0.0.1", 1}), result("beta", 2, LANEndpoint{"10.0.0.2", 1})});
  // Alpha now comes from interface 3 and the order is reversed, but the resulting hosts are equal.
  // This state report gives the test something to wait for after a list that should change
  // nothing.
  platform->onStateChange({ServiceBrowserState::Kind::waiting, "The DNS-SD daemon is not running"});
  ASSERT_TRUE(main->runUntil([&] { return stateChanges == 2; }, 5s));
  EXPECT_EQ(browser->stateDescription(), "waiting(The DNS-SD daemon is not running)");
  // Runs what is still queued, so a surplus host change would be counted before the check.
  main->drain();
  EXPECT_EQ(hostChanges, 1);

  browser->stop();
  ASSERT_TRUE(main->runUntil([&] { return stateChanges == 3; }, 5s));
  EXPECT_EQ(browser->stateDescription(), "cancelled");
}

TEST(BonjourHostBrowser, ReportsAfterReleaseAreIgnored) {
  auto main = std::make_shared<ManualMainQueue>();
  auto platform = std::make_shared<FakeServiceBrowser>();
  auto browser = BonjourHostBrowser::make(platform, main);
  browser->start();
  // Drops the test's reference while the fake lives on with its callbacks set, so the reports
  // below reach callbacks whose browser is gone.
  browser.reset();
  platform->onResultsChange({result("late", 2, LANEndpoint{"10.0.0.1", 1})});
  platform->onStateChange({ServiceBrowserState::Kind::ready, {}});
  // Gives reports handed over by another thread time to reach the main queue before it is drained.
  std::this_thread::sleep_for(50ms);
  main->drain();  // nothing to touch: must not crash
  SUCCEED();
}

}  // namespace
}  // namespace tessary
