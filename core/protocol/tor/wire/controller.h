// A tor process that we start and steer over its control port: launched
// with an argument vector (never through a shell), networking disabled,
// its SOCKS and control ports chosen by tor on 127.0.0.1, the control
// connection authenticated with tor's cookie file.
//
// Every operation runs on the executor given at start; events are handed
// to the handler there, in order.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"
#include "core/protocol/tor/wire/control.h"

namespace quorlane::tor {

struct StartConfig {
  // The executable; empty: "tor" on the search path.
  std::string executable_path;
  // Tor's data directory; empty: a temporary one below
  // `temp_data_dir_base`, removed when tor is closed.
  std::string data_directory;
  std::string temp_data_dir_base;
  // After our own arguments.
  std::vector<std::string> extra_args;
  // The torrc file; empty: an empty temporary one in the data directory.
  std::string torrc_file;
};

using EventHandler = std::function<void(const Reply&)>;

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // Starts tor, connects to its control port and authenticates, the
  // control connection on `ex`; on failure nothing of it is left (process
  // stopped, temporary folder removed). Blocks: call it off the I/O threads.
  static Result<std::shared_ptr<Controller>> Start(Context ctx, StartConfig config, network::Executor ex);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Sends one command line (without its line end) and returns tor's reply;
  // a reply other than 2xx is an error with tor's status and text.
  network::Task<Result<Reply>> Command(std::string line);
  // The "key=value" pairs of a GETINFO for `key`.
  network::Task<Result<std::vector<std::pair<std::string, std::string>>>> GetInfo(std::string key);
  // SETCONF / RESETCONF with pairs in order; values are quoted as needed
  // and keys must be keywords.
  network::Task<Error> SetConf(const std::vector<std::pair<std::string, std::string>>& pairs);
  network::Task<Error> ResetConf(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Adds event codes to what tor reports; events go to `handler` (when not
  // empty) on the controller's executor.
  network::Task<Error> AddEvents(std::vector<std::string> codes, EventHandler handler);
  // Turns networking on and waits until tor reports it has bootstrapped,
  // reports a bootstrap error, or `ctx` ends.
  network::Task<Error> EnableNetwork(Context ctx);

  // Asks tor to halt, stops it when it does not end within 300 ms, and
  // removes a temporary data directory made for it. Blocks; call it off the
  // I/O threads. Later calls do nothing.
  Error Close();

  // Runs `task` on the controller's executor and waits for it (off the I/O
  // threads).
  Error Run(network::Task<Error> task);
  network::Executor GetExecutor() const { return ex_; }
  const std::string& DataDirectory() const { return data_dir_; }
  pid_t Pid() const { return pid_; }

 private:
  explicit Controller(network::Executor ex);

  network::Task<Error> Launch(Context ctx, const StartConfig& config);
  network::Task<Error> Connect(Context ctx);
  network::Task<void> ReadLoop();
  network::Task<Error> SetEvents();
  network::Task<Error> ConfCommand(const char* verb, const std::vector<std::pair<std::string, std::string>>& pairs);
  void Dispatch(Reply reply);
  // Waits for tor's exit at most `limit`; true when it has exited.
  bool Reap(std::chrono::milliseconds limit);
  void StopProcess();

  network::Executor ex_;
  boost::asio::ip::tcp::socket socket_;
  ReplyParser parser_;
  // The replies to commands, in order; the reader wakes the command.
  std::deque<Reply> replies_;
  boost::asio::steady_timer reply_wake_;
  bool reading_done_ = false;
  Error read_error_;
  std::set<std::string> events_;
  std::vector<EventHandler> handlers_;
  // While EnableNetwork waits: told of bootstrap events and of the end of
  // the control connection.
  std::function<void(const BootstrapStatus&)> on_bootstrap_;
  std::function<void()> on_end_;
  std::shared_ptr<network::TaskGroup> tasks_ = std::make_shared<network::TaskGroup>();
  pid_t pid_ = -1;
  std::string data_dir_;
  bool temporary_dir_ = false;
  bool closed_ = false;
};

}  // namespace quorlane::tor
