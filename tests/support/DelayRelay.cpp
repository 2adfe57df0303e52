/*
 * Forwards TCP connections and hands each chunk on a fixed delay after it was read. Every accepted
 * connection gets a second socket to the target and two Pipes, one per direction, which share both
 * sockets. A Pipe reads into a queue and writes from its front, one chunk at a time. All handlers
 * run on the relay's single thread, so a Pipe's fields need no lock, and the handlers' own
 * references keep a Pipe alive.
 */
#include "tests/support/DelayRelay.hpp"

#include <array>
#include <deque>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace tessary::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// One direction of one forwarded connection: reads from `from`, writes to `to` once each
// chunk's time has come.
struct DelayRelay::Pipe : std::enable_shared_from_this<DelayRelay::Pipe> {
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;  // empty: the end of the stream
  };

  // The timer takes its executor from this->to: the parameter of the same name has already been
  // moved from and is null here.
  Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::chrono::milliseconds delay)
      : from(std::move(from)), to(std::move(to)), delay(delay), timer(this->to->get_executor()) {}

  void start() { read(); }

  void read() {
    auto self = shared_from_this();
    from->async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, std::size_t n) {
      auto due = std::chrono::steady_clock::now() + self->delay;
      // A read of zero bytes queues nothing, because an empty chunk stands for the end of the
      // stream.
      if (n > 0) self->queue.push_back({due, std::vector<std::uint8_t>(self->buffer.begin(), self->buffer.begin() + long(n))});
      self->queuedBytes += n;
      if (ec) self->queue.push_back({due, {}});
      self->writeNext();
      // A far side that does not read stops this side's reading, as TCP would.
      if (!ec && self->queuedBytes <= kMaximumQueuedBytes)
        self->read();
      else if (!ec)
        self->paused = true;
    });
  }

  void writeNext() {
    // One timer serves the whole queue, since due times never decrease. With a 200 ms delay,
    // chunks read at 0 and 50 ms are due at 200 and 250; if the first write lasts until 300, the
    // second leaves at once.
    if (writing || queue.empty()) return;
    writing = true;
    auto self = shared_from_this();
    timer.expires_at(queue.front().due);
    timer.async_wait([self](const boost::system::error_code&) {
      auto& chunk = self->queue.front();
      if (chunk.bytes.empty()) {
        boost::system::error_code ignored;
        self->to->shutdown(tcp::socket::shutdown_send, ignored);
        self->queue.clear();
        return;
      }
      // The write uses the chunk's own bytes, so it stays queued until the write completes;
      // push_back on a deque leaves references to its elements valid.
      asio::async_write(*self->to, asio::buffer(chunk.bytes), [self](const boost::system::error_code& ec, std::size_t) {
        self->queuedBytes -= self->queue.front().bytes.size();
        self->queue.pop_front();
        self->writing = false;
        // Reading pauses above 8 MiB and resumes at 4 MiB or less, so it does not switch on and
        // off with every chunk.
        if (self->paused && !ec && self->queuedBytes <= kMaximumQueuedBytes / 2) {
          self->paused = false;
          self->read();
        }
        if (ec) {
          boost::system::error_code ignored;
          self->from->close(ignored);
          self->queue.clear();
          return;
        }
        self->writeNext();
      });
    });
  }

  std::shared_ptr<tcp::socket> from, to;
  std::chrono::milliseconds delay;
  asio::steady_timer timer;
  std::array<std::uint8_t, 65536> buffer{};
  static constexpr std::size_t kMaximumQueuedBytes = 8 * 1024 * 1024;
  std::deque<Chunk> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;
  bool paused = false;
};

DelayRelay::DelayRelay(tcp::endpoint target, std::chrono::milliseconds delay)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target), delay_(delay) {
  port_ = acceptor_.local_endpoint().port();
  acceptNext();
  // Started after acceptNext(), because run() returns at once when the io_context has no work.
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::~DelayRelay() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  thread_.join();
}

void DelayRelay::acceptNext() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    auto near = std::make_shared<tcp::socket>(std::move(socket));
    auto far = std::make_shared<tcp::socket>(io_);
    far->async_connect(target_, [near, far, delay = delay_](const boost::system::error_code& connectError) {
      if (connectError) {
        boost::system::error_code ignored;
        near->close(ignored);
        return;
      }
      boost::system::error_code ignored;
      // Without no_delay, Nagle's algorithm could hold small chunks back beyond the chosen delay.
      far->set_option(tcp::no_delay(true), ignored);
      near->set_option(tcp::no_delay(true), ignored);
      std::make_shared<Pipe>(near, far, delay)->start();
      std::make_shared<Pipe>(far, near, delay)->start();
    });
    acceptNext();
  });
}

}  // namespace tessary::test
