// The tunnel's WebSocket connection against a loopback TLS WebSocket server: pipelined writes
// keep the callers' order and put the close frame after every queued message, a service that
// does not read holds a writer that follows the queue's room after a bounded amount, messages
// reach the reader in order and then the close, a broken connection reaches the writers as an
// error, and SendProxyData logs it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "proxy/client_info.hpp"
#include "proxy/test_host.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/ws_conn.hpp"
#include "proxy/ws_test_server.hpp"
#include "support/temp_dir.hpp"
#include "tutil/log.hpp"
#include "tutil/process.hpp"

namespace proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using wstest::Certificate;
using wstest::WsServer;

class WsPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    ASSERT_TRUE(std::filesystem::exists(Certificate::Get().cert));
    ::setenv("SSL_CERT_FILE", Certificate::Get().cert.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  static std::shared_ptr<TunnelConnection> dial(const WsServer& srv) {
    DialOptions o;
    o.url = srv.URL();
    auto c = TunnelConnection::Dial(o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? *c : nullptr;
  }
  // Waits (real time, at most ~10 s) until counter stops moving for 300 ms; returns its value.
  static size_t settle(const std::atomic<size_t>& counter) {
    size_t last = counter.load();
    for (int quiet = 0, i = 0; quiet < 6 && i < 200; ++i) {
      std::this_thread::sleep_for(50ms);
      size_t now = counter.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes one message as a client's reader does: while the queue is full it waits for room.
tutil::Status writeFollowingRoom(TunnelConnection& conn, std::string_view m) {
  if (conn.Full()) {
    std::promise<void> room;
    auto f = room.get_future();
    conn.WhenRoom([&room] { room.set_value(); });
    f.wait();
  }
  return conn.WriteBinary(m);
}

std::string tagged(int writer, int seq, size_t size) {
  std::string m = std::to_string(writer) + ":" + std::to_string(seq) + ":";
  m.resize(std::max(size, m.size()), static_cast<char>('a' + (seq % 26)));
  return m;
}

TEST_F(WsPipeline, ConcurrentWritersKeepLockOrderAndCloseComesLast) {
  std::vector<std::string> got;
  std::optional<uint16_t> closeCode;
  WsServer srv([&](WsServer::Ws& ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec == websocket::error::closed) {
        closeCode = static_cast<uint16_t>(ws.reason().code);
        return;
      }
      if (ec) return;
      got.push_back(beast::buffers_to_string(b.data()));
    }
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);

  // Four writers share one lock, as the tunnel's tasks share proxyConnLock; sizes from 1 byte to a
  // whole data message.
  constexpr int kWriters = 4, kPerWriter = 400;
  std::mutex lock;
  std::vector<std::string> sent;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string m = tagged(w, i, static_cast<size_t>((i * 997 + w * 131) % 4129));
        std::lock_guard lk(lock);
        sent.push_back(m);
        if (!conn->WriteBinary(std::move(m))) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  {
    std::lock_guard lk(lock);
    ASSERT_TRUE(conn->WriteClose(1000));
  }
  srv.Join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(srv.Error(), "");
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "message " << i;
  EXPECT_EQ(closeCode, std::optional<uint16_t>(1000));  // read after every data message
  conn->CloseNetwork();
}

TEST_F(WsPipeline, StalledServiceHoldsAWriterThatFollowsTheRoomAfterABoundedAmount) {
  std::atomic<bool> startReading{false};
  std::atomic<size_t> received{0};
  WsServer srv(
      [&](WsServer::Ws& ws) {
        while (!startReading.load()) std::this_thread::sleep_for(10ms);
        for (;;) {
          beast::flat_buffer b;
          beast::error_code ec;
          ws.read(b, ec);
          if (ec) return;
          received += b.size();
        }
      },
      64 * 1024);
  auto conn = dial(srv);
  ASSERT_TRUE(conn);

  constexpr size_t kMessage = 4128, kCount = 20000;  // about 80 MB offered
  std::atomic<size_t> accepted{0};
  std::atomic<bool> writeFailed{false};
  std::thread writer([&] {
    std::string m(kMessage, 'w');
    for (size_t i = 0; i < kCount; ++i) {
      if (!writeFollowingRoom(*conn, m)) {
        writeFailed = true;
        return;
      }
      accepted += kMessage;
    }
  });
  size_t whileStalled = settle(accepted);
  // The queue and the kernel's socket buffers hold a few megabytes at most, not all 80 MB.
  EXPECT_LT(whileStalled, 24u * 1024 * 1024);
  EXPECT_GE(whileStalled, kWriteQueueBytes / 2);
  startReading = true;
  writer.join();
  EXPECT_FALSE(writeFailed.load());
  EXPECT_EQ(accepted.load(), kMessage * kCount);
  ASSERT_TRUE(conn->WriteClose(1000));
  srv.Join();
  EXPECT_EQ(received.load(), kMessage * kCount);
  conn->CloseNetwork();
}

TEST_F(WsPipeline, MessagesReachTheReaderInOrderThenTheClose) {
  constexpr size_t kMessage = 65536, kCount = 300;  // about 20 MB
  WsServer srv([&](WsServer::Ws& ws) {
    ws.binary(true);
    for (size_t i = 0; i < kCount; ++i) {
      std::string m = tagged(0, static_cast<int>(i), kMessage);
      ws.write(net::buffer(m));
    }
    ws.close(websocket::close_code::normal);
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);  // the client's answer to the close
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tutil::Result<std::string>> got;
  conn->StartReading([&](tutil::Result<std::string>&& m) {
    std::lock_guard lk(mu);
    got.push_back(std::move(m));
    cv.notify_all();
    return true;
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() == kCount + 1; })) << got.size();
    for (size_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().What();
      ASSERT_EQ(*got[i], tagged(0, static_cast<int>(i), kMessage)) << i;
    }
    ASSERT_FALSE(got[kCount].has_value());
    EXPECT_EQ(got[kCount].error().What(), "websocket: close 1000 ");
  }
  srv.Join();
  conn->CloseNetwork();
}

TEST_F(WsPipeline, AReaderThatSaysStopIsNotCalledAgain) {
  std::atomic<bool> release{false};
  WsServer srv([&](WsServer::Ws& ws) {
    ws.binary(true);
    for (int i = 0; i < 5; ++i) ws.write(net::buffer(tagged(0, i, 10)));
    while (!release.load()) std::this_thread::sleep_for(10ms);
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  std::atomic<int> calls{0};
  conn->StartReading([&](tutil::Result<std::string>&&) { return ++calls < 2; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 2);
  release = true;
  conn->CloseNetwork();  // no read is under way: nothing more is delivered
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 2);
  srv.Join();
}

TEST_F(WsPipeline, BrokenConnectionReachesTheWriters) {
  std::atomic<bool> release{false};
  WsServer srv([&](WsServer::Ws& ws) {
    (void)WsServer::Read(ws);
    // Drop the connection without a close handshake.
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both);
    beast::get_lowest_layer(ws).close();
    while (!release.load()) std::this_thread::sleep_for(10ms);
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteBinary(std::string("first")));
  // Later writes fail once the reset is seen; from then on every write and the close fail.
  std::string m(4128, 'x');
  int okBeforeFailure = 0;
  tutil::Status st;
  for (; okBeforeFailure < 100000; ++okBeforeFailure) {
    st = writeFollowingRoom(*conn, m);
    if (!st) break;
    if (okBeforeFailure % 64 == 63) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(st.has_value()) << "no write error after " << okBeforeFailure << " writes";
  EXPECT_FALSE(st.error().What().empty());
  EXPECT_FALSE(conn->WriteBinary(std::string("after")).has_value());
  EXPECT_FALSE(conn->WriteClose(1000).has_value());
  release = true;
  srv.Join();
  conn->CloseNetwork();
}

// Every dial verifies against the one parsed copy of the trust store: once loaded, the file is
// not parsed again while its size, time and inode stay (here its bytes are spoiled in place).
TEST_F(WsPipeline, DialsShareTheParsedTrustStore) {
  const std::string copy = (Certificate::Get().dir / "trust-copy.pem").string();
  std::filesystem::copy_file(Certificate::Get().cert, copy, std::filesystem::copy_options::overwrite_existing);
  ::setenv("SSL_CERT_FILE", copy.c_str(), 1);
  auto closeAtOnce = [](WsServer::Ws& ws) { ws.close(websocket::close_code::normal); };
  for (int round = 0; round < 2; ++round) {
    WsServer srv(closeAtOnce);
    auto conn = dial(srv);
    ASSERT_TRUE(conn) << "round " << round;
    conn->CloseNetwork();
    srv.Join();
    if (round == 0) {
      ASSERT_TRUE(testsupport::SpoilFileKeepingItsTimes(copy));
    }
  }
  std::filesystem::remove(copy);
}

TEST_F(WsPipeline, SendProxyDataLogsTheWriteErrorOfAClosedConnection) {
  WsServer srv([&](WsServer::Ws& ws) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);  // until the client goes away
  });
  auto conn = dial(srv);
  ASSERT_TRUE(conn);
  proxytest::TestHost d;
  d.proxyConn = conn;
  auto client = GetClientInfo(d, "c1");
  conn->CloseNetwork();
  tutil::ScopedLogCapture log;
  EXPECT_TRUE(SendProxyData(d, "127.0.0.1:80", std::string_view("data"), 4, *client));
  EXPECT_TRUE(log->Contains("Proxy, tu, write error")) << log->Text();
  d.proxyConn = nullptr;
  srv.Join();
}

}  // namespace
}  // namespace proxy
