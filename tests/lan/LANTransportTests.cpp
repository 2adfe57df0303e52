/*
 * Tests length-prefixed frames over real loopback sockets. RawClient moves plain bytes and knows
 * nothing of frames, so tests can send split, unfinished or oversized ones. Listener runs a
 * BonjourHostServer and pairs each accepted connection with a Recorder, which keeps its frames and
 * state changes in order. Callbacks run on other threads, so what they share with a test is
 * guarded by a mutex or an atomic flag, and tests wait with waitUntil before they check. The last
 * tests put a connecting LANConnection in place of the raw client.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/lan/BonjourHostServer.hpp"
#include "TessaryCore/lan/LANConnection.hpp"
#include "TessaryCore/protocol/FrameCodec.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Writes the length as four bytes, highest first: 5 gives 00 00 00 05 and 16'777'217 gives 01 00
// 00 01. Built by hand, it can announce a length without any payload to match.
Bytes header(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

Bytes frameOf(const std::string& text) { return FrameCodec::encode(bytesFromString(text)); }

// Joins pieces so that they leave in one write, such as two frames or a header with only part of
// its payload.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A plain blocking TCP client, standing in for the phone's socket.
class RawClient {
 public:
  // A colon in the address selects IPv6. Only numeric addresses work, because inet_pton does not
  // resolve names. A failed connect is kept in connected_ rather than thrown, since one test
  // expects it.
  RawClient(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    // The family field lies at the same place in all three address structs, so this reads what
    // either branch has set.
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  // One send may take only part of the data, so the loop goes on from what was sent. With
  // MSG_NOSIGNAL a closed peer gives false here instead of a SIGPIPE that would end the test
  // process.
  bool write(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }
  // Reads exactly n bytes within the timeout; fewer on timeout or end of stream.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    Bytes out;
    // One deadline covers all rounds, so data that trickles in cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes chunk(1 << 16);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      // Never asks for more than is still missing, which leaves later bytes in the socket for the
      // next read.
      auto got = ::recv(fd_, chunk.data(), std::min(chunk.size(), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
  }
  // True when the peer closes the stream within the timeout (data before it is skipped).
  bool seesEndOfStream(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly end of stream. An error such as a connection reset counts as closed
      // too.
      if (got <= 0) return true;
    }
  }
  // Ends only the sending direction; this client can still read what the host sends or see it
  // close.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the descriptor number again after an explicit close, when
    // it may already belong to something else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Everything one connection reports, in order. Callbacks hold it shared: they may
// still run after a test body has let go.
struct Recorder : std::enable_shared_from_this<Recorder> {
  // Guards frames, events and the writing of failure. The atomic flags can be polled without it.
  std::mutex mutex;
  std::vector<Bytes> frames;
  std::vector<std::string> events;  // "frame" and state names, in order
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  // Set before the failed flag, so a test that has seen failed may read it without the mutex.
  boost::system::error_code failure;

  // The recorder must be owned by a shared_ptr before attach runs, because shared_from_this throws
  // otherwise.
  static std::shared_ptr<Recorder> on(LANConnection& connection) {
    auto recorder = std::make_shared<Recorder>();
    recorder->attach(connection);
    return recorder;
  }
  void attach(LANConnection& connection) {
    // The connection's callbacks own the recorder, and the recorder keeps no reference back, so
    // the two form no ownership cycle.
    auto self = shared_from_this();
    connection.onFrame = [self](Bytes frame) {
      std::lock_guard guard(self->mutex);
      self->frames.push_back(std::move(frame));
      self->events.push_back("frame");
    };
    // Capturing this only shortens the member names; self is what keeps the recorder alive.
    connection.onStateChange = [self, this](const LANConnectionState& state) {
      std::lock_guard guard(mutex);
      switch (state.kind) {
        // The event goes into the list before the flag is raised, so whoever sees ready also finds
        // its event.
        case LANConnectionState::Kind::ready: events.push_back("ready"); ready = true; break;
        case LANConnectionState::Kind::failed:
          events.push_back("failed");
          failure = state.error;
          failed = true;
          break;
        case LANConnectionState::Kind::cancelled: events.push_back("cancelled"); cancelled = true; break;
        // Other states leave no trace in events, so tests can compare the whole list exactly.
        default: break;
      }
    };
  }
  std::size_t frameCount() {
    std::lock_guard guard(mutex);
    return frames.size();
  }
  // Returns a copy, so a test can compare at leisure without holding up the callbacks.
  std::vector<Bytes> framesCopy() {
    std::lock_guard guard(mutex);
    return frames;
  }
  std::vector<std::string> eventsCopy() {
    std::lock_guard guard(mutex);
    return events;
  }
};

// A listener on a free port with every accepted connection recorded. The callbacks
// hold the recorded state shared, since they run on the listener's queue.
class Listener {
 public:
  explicit Listener(bool handleConnections = true) : state_(std::make_shared<State>()) {
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed number.
    server_ = BonjourHostServer::make("Tessary-TEST0000", nullptr, 0);
    server_->onStateChange = [state = state_](const LANListenerState& s) {
      std::lock_guard guard(state->mutex);
      state->states.push_back(s);
    };
    if (handleConnections) {
      server_->onConnection = [state = state_](std::shared_ptr<LANConnection> connection) {
        // The recorder is attached inside the accept callback, before a test can get hold of the
        // connection, so early states and frames are recorded too.
        auto recorder = Recorder::on(*connection);
        std::lock_guard guard(state->mutex);
        // Both lists grow under one lock, so the same index refers to the same peer in each.
        state->connections.push_back(connection);
        state->recorders.push_back(recorder);
      };
    }
    // Comes after the callbacks are in place, so that the first states and connections are not
    // missed.
    server_->start();
  }
  ~Listener() {
    // Goes through a copy, so the state mutex is not held while cancel runs.
    for (auto& c : connectionsCopy()) c->cancel();
    server_->stop();
  }

  // boundPort is 0 until the listener is bound. After five seconds without a port this returns 0,
  // and the caller's port or connection check fails.
  std::uint16_t waitForPort() {
    waitUntil([&] { return server_->boundPort() != 0; }, 5s);
    return server_->boundPort();
  }
  // The n-th accepted connection (0-based) once it arrived.
  std::pair<std::shared_ptr<LANConnection>, std::shared_ptr<Recorder>> connection(std::size_t n = 0) {
    waitUntil([&] {
      std::lock_guard guard(state_->mutex);
      return state_->connections.size() > n;
    }, 5s);
    std::lock_guard guard(state_->mutex);
    // Gives two null pointers if the connection did not arrive in time; callers must test the
    // first before using either.
    if (state_->connections.size() <= n) return {};
    return {state_->connections[n], state_->recorders[n]};
  }
  std::vector<std::shared_ptr<LANConnection>> connectionsCopy() {
    std::lock_guard guard(state_->mutex);
    return state_->connections;
  }
  // Drops this object's references to the connections so that a test can see whether anything else
  // keeps them alive. The recorders stay.
  void forget() {
    std::lock_guard guard(state_->mutex);
    state_->connections.clear();
  }
  std::vector<LANListenerState> states() {
    std::lock_guard guard(state_->mutex);
    return state_->states;
  }
  BonjourHostServer& server() { return *server_; }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<LANConnection>> connections;
    std::vector<std::shared_ptr<Recorder>> recorders;
    std::vector<LANListenerState> states;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<BonjourHostServer> server_;
};

// --- Receiving: what the host delivers for what the phone writes.

struct ReceiveCase {
  const char* name;
  std::vector<Bytes> writes;  // written one after another, each as one send
  bool closeAfter;
  std::vector<std::string> frames;
  // Whether the connection is expected to end; if not, the test checks that it stays open.
  bool cancelled;
};

class LANReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(LANReceive, DeliversWhatTheStreamCompletes) {
  const auto& c = GetParam();
  Listener listener;
  auto port = listener.waitForPort();
  ASSERT_NE(port, 0);
  RawClient client("127.0.0.1", port);
  ASSERT_TRUE(client.connected());
  auto [connection, recorder] = listener.connection();
  ASSERT_TRUE(connection);
  // Waits until the host side is up, so that the pauses between writes really separate the chunks.
  ASSERT_TRUE(waitUntil([&] { return recorder->ready.load(); }, 5s));
  for (const auto& w : c.writes) {
    ASSERT_TRUE(client.write(w));
    std::this_thread::sleep_for(20ms);  // separate chunks on the host side
  }
  if (c.closeAfter) client.close();

  std::vector<Bytes> expected;
  for (const auto& f : c.frames) expected.push_back(bytesFromString(f));
  if (c.cancelled) {
    // Waiting for the end is enough here: frames come before "cancelled", so the list is complete
    // when the flag is up.
    ASSERT_TRUE(waitUntil([&] { return recorder->cancelled.load(); }, 5s));
    // Everything deliverable went out before the connection reported its end.
    auto events = recorder->eventsCopy();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "cancelled");
  } else {
    waitUntil([&] { return recorder->frameCount() >= expected.size(); }, 5s);
    // There is no end to wait for, so this pause gives surplus frames or an unwanted close time to
    // appear. When no frames are expected, the wait before it returns at once and this pause does
    // all the work.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(recorder->cancelled.load());
  }
  EXPECT_EQ(recorder->framesCopy(), expected);
}

// The largest payload allowed is 16'777'216 bytes, so 16'777'217 is the first length refused. In
// the "lost" case a complete frame shares its chunk with an oversized header, and neither is
// delivered. When the peer merely leaves, complete frames still come through: "kept" arrives,
// while the 10 bytes of the announced 100 are dropped. A length of 0 is a valid frame with an
// empty payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, LANReceive,
    ::testing::Values(
        ReceiveCase{"TwoFramesInOneChunk", {concat({frameOf("one"), frameOf("two")})}, false, {"one", "two"}, false},
        ReceiveCase{"FrameSplitOverChunks",
                    {concat({header(5), bytesFromString("he")}), bytesFromString("l"), bytesFromString("lo")},
                    false, {"hello"}, false},
        ReceiveCase{"PartialFrameWaits", {concat({header(10), Bytes(9, 'x')})}, false, {}, false},
        ReceiveCase{"EmptyFrame", {header(0)}, false, {""}, false},
        ReceiveCase{"LengthAboveLimitCloses", {header(16'777'217)}, false, {}, true},
        ReceiveCase{"LengthFFFFFFFFCloses", {header(0xFFFFFFFF)}, false, {}, true},
        ReceiveCase{"WholeFrameThenOversizedHeaderDeliversNothing", {concat({frameOf("lost"), header(16'777'217)})},
                    false, {}, true},
        ReceiveCase{"BytesThenEndOfStreamDeliverThenCancel", {frameOf("last")}, true, {"last"}, true},
        ReceiveCase{"PeerLeavesMidFrame", {concat({frameOf("kept"), header(100), Bytes(10, 'x')})}, true, {"kept"},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LANConnection, LengthAtTheLimitIsWaitedForAndDelivered) {
  Listener listener;
  RawClient client("127.0.0.1", listener.waitForPort());
  ASSERT_TRUE(client.connected());
  auto [connection, recorder] = listener.connection();
  ASSERT_TRUE(connection);
  Bytes payload(FrameCodec::maximumFrameLength);
  // The byte pattern repeats only every 256 positions, so most lost or shifted pieces would spoil
  // the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7);
  // Announces the full length but sends only the first 1000 bytes, so the host has to accept the
  // header and wait.
  ASSERT_TRUE(client.write(concat({header(FrameCodec::maximumFrameLength), Bytes(payload.begin(), payload.begin() + 1000)})));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(recorder->cancelled.load());
  EXPECT_EQ(recorder->frameCount(), 0u);
  ASSERT_TRUE(client.write(Bytes(payload.begin() + 1000, payload.end())));
  ASSERT_TRUE(waitUntil([&] { return recorder->frameCount() == 1; }, 20s));
  // Compared inside EXPECT_TRUE so that a failure does not print two payloads of 16 MiB.
  EXPECT_TRUE(recorder->framesCopy()[0] == payload);
}

TEST(LANConnection, OversizedHeaderClosesWithoutWaitingForItsPayload) {
  Listener listener;
  RawClient client("127.0.0.1", listener.waitForPort());
  auto [connection, recorder] = listener.connection();
  ASSERT_TRUE(connection);
  // Sends just the four header bytes; no payload follows that the host could be waiting for.
  ASSERT_TRUE(client.write(header(16'777'217)));
  // The host ends the stream at once: it neither waits for nor reserves 16 MiB.
  EXPECT_TRUE(client.seesEndOfStream());
  EXPECT_TRUE(waitUntil([&] { return recorder->cancelled.load(); }, 5s));
}

TEST(LANConnection, PeerThatLeavesMidFrameLeavesNothingBehind) {
  Listener listener;
  std::weak_ptr<LANConnection> weak;
  {
    // The enclosing block ends the life of the client and of the local connection pointer, leaving
    // the listener as the test's last owner.
    RawClient client("127.0.0.1", listener.waitForPort());
    auto [connection, recorder] = listener.connection();
    ASSERT_TRUE(connection);
    weak = connection;
    // Half of the announced million bytes arrives, so the connection is holding an unfinished
    // frame when the peer goes.
    ASSERT_TRUE(client.write(concat({header(1'000'000), Bytes(500'000, 'x')})));
    std::this_thread::sleep_for(50ms);
    client.close();
    ASSERT_TRUE(waitUntil([&] { return recorder->cancelled.load(); }, 5s));
    EXPECT_EQ(recorder->frameCount(), 0u);
    EXPECT_EQ(connection->pendingSendBytes(), 0u);
  }
  // Must come before the expiry check, since the listener's own reference would keep the
  // connection alive.
  listener.forget();
  // No I/O is left holding the connection once its owner lets go.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5s));
}

// --- Sending: what the phone reads for what the host sends.

TEST(LANConnection, SendsFramesInOrderAndRefusesOversizedPayloads) {
  Listener listener;
  RawClient client("127.0.0.1", listener.waitForPort());
  auto [connection, recorder] = listener.connection();
  ASSERT_TRUE(connection);

  struct SendCase {
    // The refused size sits between accepted ones, which shows that a refusal neither ends the
    // connection nor disturbs the order of the others.
    std::size_t size;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {16'777'217, false}, {16'777'216, true}, {3, true}};
  std::mutex mutex;
  // Filled by callbacks that refer to these locals, so the test waits for all completions before
  // it returns.
  std::vector<std::pair<std::size_t, boost::system::error_code>> completions;
  for (const auto& c : cases) {
    // The fill byte is the low byte of the size: 3 gives 0x03 and 16'777'216 gives 0x00. Bytes
    // from a neighbouring frame of another fill would stand out.
    Bytes payload(c.size, std::uint8_t(c.size & 0xff));
    connection->send(payload, [&, size = c.size](boost::system::error_code ec) {
      std::lock_guard guard(mutex);
      completions.emplace_back(size, ec);
    });
  }
  for (const auto& c : cases) {
    if (!c.accepted) continue;
    // Four header bytes plus the payload; for size 0 the header is the whole frame.
    auto got = client.read(4 + c.size, 20s);
    ASSERT_EQ(got.size(), 4 + c.size) << c.size;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), header(std::uint32_t(c.size)));
    EXPECT_TRUE(std::all_of(got.begin() + 4, got.end(), [&](std::uint8_t b) { return b == (c.size & 0xff); }));
  }
  // Nothing else is on the stream: the refused payload sent no bytes at all.
  EXPECT_TRUE(client.read(1, 200ms).empty());
  ASSERT_TRUE(waitUntil([&] { std::lock_guard g(mutex); return completions.size() == std::size(cases); }, 10s));
  std::lock_guard guard(mutex);
  for (const auto& [size, ec] : completions) {
    // Completions are matched by size rather than position, so a refused send may report before
    // earlier ones have finished.
    if (size == 16'777'217) {
      EXPECT_EQ(ec, boost::system::errc::message_size);
      // Checks the raw error number as well as the portable condition on the line before.
      EXPECT_EQ(ec.value(), EMSGSIZE);
    } else {
      EXPECT_FALSE(ec) << size << ": " << ec.message();
    }
  }
  // The refused payload must not stay in the count of bytes waiting to be sent.
  EXPECT_EQ(connection->pendingSendBytes(), 0u);
}

TEST(LANConnection, SendAfterCancelCompletesAborted) {
  Listener listener;
  RawClient client("127.0.0.1", listener.waitForPort());
  auto [connection, recorder] = listener.connection();
  ASSERT_TRUE(connection);
  connection->cancel();
  connection->cancel();  // any number of times
  // Waits for the end first, so that the send below surely comes after it instead of racing with
  // the cancel.
  ASSERT_TRUE(waitUntil([&] { return recorder->cancelled.load(); }, 5s));
  std::atomic<bool> done{false};
  boost::system::error_code result;
  connection->send(bytesFromString("late"), [&](boost::system::error_code ec) {
    // Stored before done is raised, which makes it readable once the wait has returned.
    result = ec;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 5s));
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
  EXPECT_TRUE(client.seesEndOfStream());
  auto events = recorder->eventsCopy();
  // Two cancel calls must still lead to a single report.
  EXPECT_EQ(std::count(events.begin(), events.end(), "cancelled"), 1);
}

// --- The listener.

TEST(BonjourHostServer, ExchangesFramesBothWaysOverIPv4AndIPv6) {
  // Each address gets a fresh listener made the same way, so one listener setup has to serve both
  // families.
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Listener listener;
    RawClient client(address, listener.waitForPort());
    ASSERT_TRUE(client.connected());
    auto [connection, recorder] = listener.connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client.write(concat({frameOf("ping"), frameOf("input")})));
    ASSERT_TRUE(waitUntil([&] { return recorder->frameCount() == 2; }, 5s));
    EXPECT_EQ(recorder->framesCopy(), (std::vector<Bytes>{bytesFromString("ping"), bytesFromString("input")}));
    connection->send(bytesFromString("pong"));
    connection->send(bytesFromString("video"));
    // Each frame is its text plus four header bytes: "pong" takes 8 and "video" takes 9.
    EXPECT_EQ(client.read(8 + 9), concat({frameOf("pong"), frameOf("video")}));
    auto remote = connection->remoteEndpoint();
    ASSERT_TRUE(remote);
    EXPECT_NE(remote->port, 0);
  }
}

TEST(BonjourHostServer, PortInUseIsAFailedState) {
  Listener first;
  auto port = first.waitForPort();
  ASSERT_NE(port, 0);
  // Asks for the very port the first listener holds, so binding must fail.
  auto second = BonjourHostServer::make("Tessary-TEST0001", nullptr, port);
  std::mutex mutex;
  std::vector<LANListenerState> states;
  second->onStateChange = [&](const LANListenerState& s) {
    std::lock_guard guard(mutex);
    states.push_back(s);
  };
  second->start();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard guard(mutex);
    return !states.empty() && states.back().kind == LANListenerState::Kind::failed;
  }, 5s));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(states.back().error, boost::asio::error::address_in_use);
  }
  // A failed start must not leave a port behind that looks bound.
  EXPECT_EQ(second->boundPort(), 0);
  // Stopping is still reported as cancelled, even after the listener has failed.
  second->stop();
  // The callback writes into this frame: let it report its last state first.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard guard(mutex);
    return states.back().kind == LANListenerState::Kind::cancelled;
  }, 5s));
  // The first listener is untouched.
  RawClient client("127.0.0.1", port);
  EXPECT_TRUE(client.connected());
}

TEST(BonjourHostServer, ConnectionAcceptedWithoutOwnerIsStillStarted) {
  // Without an onConnection callback nobody in the test takes or starts the accepted connection.
  Listener listener(/*handleConnections=*/false);
  RawClient client("127.0.0.1", listener.waitForPort());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.write(frameOf("dropped")));
  // Closes only the sending side, because the client must still be able to read the host's end of
  // stream.
  client.shutdownWrite();
  // Only a started connection reads, sees our end of stream and closes its side.
  EXPECT_TRUE(client.seesEndOfStream());
}

TEST(BonjourHostServer, StopReportsCancelledAndRefusesConnections) {
  Listener listener;
  auto port = listener.waitForPort();
  listener.server().stop();
  ASSERT_TRUE(waitUntil([&] {
    auto s = listener.states();
    return !s.empty() && s.back().kind == LANListenerState::Kind::cancelled;
  }, 5s));
  auto states = listener.states();
  // Setup and ready are checked by position; the wait above has already shown that the last state
  // is cancelled.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0].kind, LANListenerState::Kind::setup);
  EXPECT_EQ(states[1].kind, LANListenerState::Kind::ready);
  RawClient client("127.0.0.1", port);
  // Nothing listens on the port any more, so the system refuses the connect.
  EXPECT_FALSE(client.connected());
}

// --- The phone-side connection against the listener.

TEST(LANClientConnection, ExchangesFramesWithTheListener) {
  // "localhost" is a name and not a numeric address, so this case also covers resolving it.
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    Listener listener;
    auto port = listener.waitForPort();
    // Creates the connection without starting it, which leaves room to attach the recorder and
    // queue a send before start.
    auto client = LANConnection::connecting({host, port});
    auto recorder = Recorder::on(*client);
    auto& phone = *recorder;
    // Sent before the connection is up: held until it is, not failed.
    std::atomic<int> sent{0};
    client->send(bytesFromString("hello"), [&](boost::system::error_code ec) {
      if (!ec) ++sent;
    });
    client->start();
    // From here host_ records the listener's side, while phone records the connecting side.
    auto [connection, host_] = listener.connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(waitUntil([&] { return host_->frameCount() == 1; }, 5s));
    EXPECT_EQ(host_->framesCopy()[0], bytesFromString("hello"));
    EXPECT_TRUE(waitUntil([&] { return sent.load() == 1; }, 5s));
    connection->send(bytesFromString("welcome"));
    ASSERT_TRUE(waitUntil([&] { return phone.frameCount() == 1; }, 5s));
    EXPECT_EQ(phone.framesCopy()[0], bytesFromString("welcome"));
    // Cancelling on one side must show up on the other as the end of its connection.
    client->cancel();
    ASSERT_TRUE(waitUntil([&] { return host_->cancelled.load(); }, 5s));
    // The phone's own end is reported on its connection's thread, maybe after the host saw it.
    EXPECT_TRUE(waitUntil([&] { return phone.eventsCopy().size() == 3; }, 5s));
    // The exact list also rules out repeated states and a "failed" before the end.
    EXPECT_EQ(phone.eventsCopy(), (std::vector<std::string>{"ready", "frame", "cancelled"}));
  }
}

TEST(LANClientConnection, RefusedConnectionFailsAndFailsItsSends) {
  std::uint16_t port;
  {
    // A listener is opened and stopped just to obtain a port on which nothing listens afterwards.
    Listener gone;
    port = gone.waitForPort();
    gone.server().stop();
    // Waits until the listener has really ended; otherwise the connect below could still be
    // accepted.
    waitUntil([&] {
      auto s = gone.states();
      return !s.empty() && s.back().kind == LANListenerState::Kind::cancelled;
    }, 5s);
  }
  auto client = LANConnection::connecting({"127.0.0.1", port});
  auto recorder = Recorder::on(*client);
  auto& phone = *recorder;
  std::atomic<bool> done{false};
  boost::system::error_code result;
  // Queued before start, this send has to complete with the connect error instead of staying
  // pending for ever.
  client->send(bytesFromString("hello"), [&](boost::system::error_code ec) {
    result = ec;
    done = true;
  });
  client->start();
  ASSERT_TRUE(waitUntil([&] { return phone.failed.load(); }, 5s));
  EXPECT_EQ(phone.failure, boost::asio::error::connection_refused);
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 5s));
  EXPECT_EQ(result, boost::asio::error::connection_refused);
  // A failed connection still reports cancelled once it is told to stop.
  client->cancel();
  EXPECT_TRUE(waitUntil([&] { return phone.cancelled.load(); }, 5s));
}

}  // namespace
}  // namespace tessary
