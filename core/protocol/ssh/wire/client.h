// An SSH client connection over any stream, and its "direct-tcpip"
// channels as streams.
//
// libssh2 runs without blocking over memory buffers: a reader task fills
// the input from the stream and a writer task drains what the library
// sends, both on the stream's executor, and every library call runs there
// too, so the library is never entered from two threads and needs no lock.
// A call that would wait waits for progress (input arrived, output
// drained, the connection ended) and is made again. Channels may be used
// from any executor; each operation hops to the connection's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace quorlane::ssh {

struct ClientConfig {
  std::string user;
  // Logins are tried in this order: the password when not empty, then the
  // private key when not empty.
  std::string password;
  std::string private_key;
  std::string private_key_passphrase;
  // Wire forms of the accepted host keys; none accepts every key.
  std::vector<std::string> host_keys;
  // Host key algorithms offered, in order; none leaves the library's list.
  std::vector<std::string> host_key_algorithms;
  // The identification string sent ("SSH-2.0-...").
  std::string client_version;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Runs the handshake, the host key check and the login over `conn`, on
  // its executor; the client's tasks are counted in `tasks`. On failure
  // `conn` is closed.
  static network::Task<Result<std::shared_ptr<Client>>> Connect(network::ConnPtr conn, const ClientConfig& config,
                                                                std::shared_ptr<network::TaskGroup> tasks);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A "direct-tcpip" channel to `host` (sent as it stands) and `port`,
  // originating from 0.0.0.0 port 0.
  network::Task<Result<network::ConnPtr>> OpenChannel(std::string host, uint16_t port);
  // Completes once the connection has ended.
  network::Task<void> Wait();
  // Closes the stream below; the connection then ends. Any thread.
  Error Close();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // The executor of the stream below, where the library runs.
  network::Executor GetExecutor() const { return ex_; }

  struct Access;  // for the channel streams

 private:
  explicit Client(network::ConnPtr conn, std::shared_ptr<network::TaskGroup> tasks);

  network::Task<Error> Handshake(const ClientConfig& config);
  network::Task<Error> Login(const ClientConfig& config);
  network::Task<void> ReadLoop();
  network::Task<void> WriteLoop();
  // Waits until input arrives, output drains or the connection ends.
  network::Task<void> WaitProgress();
  void NotifyProgress();
  void End();
  // Frees a channel on the connection's executor, after telling the peer.
  void ReleaseChannel(LIBSSH2_CHANNEL* channel);
  network::Task<void> FreeChannel(LIBSSH2_CHANNEL* channel);

  static ssize_t Send(int, const void* buffer, size_t length, int, void** abstract);
  static ssize_t Recv(int, void* buffer, size_t length, int, void** abstract);

  network::ConnPtr conn_;
  network::Executor ex_;
  std::shared_ptr<network::TaskGroup> tasks_;
  LIBSSH2_SESSION* session_ = nullptr;
  // What the library has read and not yet taken: in_[in_begin_, in_end_).
  std::vector<std::byte> in_;
  size_t in_begin_ = 0, in_end_ = 0;
  // What the library sent, waiting for the writer.
  std::vector<std::byte> out_;
  std::vector<std::byte> writing_;
  // Waits of the library's callers, of the reader (input full), of the
  // writer (nothing to send) and for the end; cancelled to wake.
  boost::asio::steady_timer progress_, reader_wake_, writer_wake_, ended_wake_;
  // One channel is opened at a time: the library keeps the state of an
  // open in the session.
  bool opening_ = false;
  std::atomic<bool> ended_{false};
  bool eof_ = false;  // the stream below has ended
};

}  // namespace quorlane::ssh
