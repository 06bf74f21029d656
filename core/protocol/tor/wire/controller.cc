/*
 * Launches tor as a child process, finds its control port through a file tor writes, and speaks
 * the control protocol over one loopback socket. Start runs Launch and then Connect, which spawns
 * ReadLoop, the socket's one reader. Dispatch hands events to callbacks at once and queues other
 * replies in replies_, where Command picks them up after writing its line; GetInfo, the
 * configuration calls and EnableNetwork build on Command. The shared state has no locks, so it
 * belongs to the executor's thread, while Start, Run and Close block and belong on others.
 */
#include "core/protocol/tor/wire/controller.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "core/common/network/as_tuple.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"

extern char** environ;

namespace quorlane::tor {

namespace {

// A wait on a timer set to this point ends in practice only through cancel(), which turns the
// timer into a wake-up signal.
constexpr auto kTorNever = boost::asio::steady_timer::time_point::max();
// How long tor may take to write its control port file.
constexpr auto kControlPortWait = std::chrono::seconds(60);

// A missing or unreadable file gives an empty string, not an error: ReadControlPort then finds no
// line, and Connect refuses a cookie of the wrong length.
std::string ReadTorFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string CookieHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The launch failure in the words of a process start: a name looked up on
// the search path, or a path.
Error SpawnError(const std::string& executable, int errnum) {
  if (errnum == ENOENT && executable.find('/') == std::string::npos)
    return Error::New("exec: \"" + executable + "\": executable file not found in $PATH");
  return Error::New("fork/exec " + executable + ": " + std::strerror(errnum));
}

// The "PORT=127.0.0.1:N" line of the control port file; 0 until written.
uint16_t ReadControlPort(const std::string& path) {
  std::istringstream lines(ReadTorFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PORT=127.0.0.1:", 0) != 0) continue;
    int port = std::atoi(line.c_str() + 15);
    if (port > 0 && port < 65536) return uint16_t(port);
  }
  return 0;
}

// Whether a "status/bootstrap-phase" value reports a finished bootstrap.
bool BootstrapDone(const std::string& phase) {
  // The value reads like a STATUS_CLIENT event without its keyword, so it is wrapped as one to
  // reuse the event parser. A value the parser does not recognise counts as unfinished.
  ReplyLine line;
  line.status = 650;
  line.text = "STATUS_CLIENT " + phase;
  Reply as_event;
  as_event.status = 650;
  as_event.lines.push_back(std::move(line));
  auto status = ParseBootstrap(as_event);
  return status && status->progress >= 100;
}

}  // namespace

Controller::Controller(network::Executor ex) : ex_(ex), socket_(ex), reply_wake_(ex, kTorNever) {}

Controller::~Controller() {
  // Only the process and the folder are left when Close was never called.
  if (closed_) return;
  StopProcess();
  if (temporary_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

Result<std::shared_ptr<Controller>> Controller::Start(Context ctx, StartConfig config, network::Executor ex) {
  std::shared_ptr<Controller> c(new Controller(ex));
  // Captures nothing and takes its arguments by value: they then live in the coroutine frame,
  // where Launch's reference to config stays valid across every wait.
  auto run = [](std::shared_ptr<Controller> c, Context ctx, StartConfig config) -> network::Task<Error> {
    if (Error err = co_await c->Launch(ctx, config)) co_return err;
    co_return co_await c->Connect(ctx);
  };
  Error err = c->Run(run(c, std::move(ctx), std::move(config)));
  if (err) {
    (void)c->Close();
    return err;
  }
  return c;
}

Error Controller::Run(network::Task<Error> task) {
  return boost::asio::co_spawn(ex_, std::move(task), boost::asio::use_future).get();
}

network::Task<Error> Controller::Launch(Context, const StartConfig& config) {
  namespace fs = std::filesystem;
  data_dir_ = config.data_directory;
  if (data_dir_.empty()) {
    std::string base = config.temp_data_dir_base.empty() ? fs::temp_directory_path().string()
                                                         : config.temp_data_dir_base;
    std::string pattern = base + "/tor-data-XXXXXX";
    // mkdtemp replaces the six X inside pattern, which is the real path afterwards. temporary_dir_
    // is set only once the folder exists, so a folder given by the caller is never marked for
    // removal.
    if (!::mkdtemp(pattern.data())) co_return SysError("make data directory", errno);
    data_dir_ = pattern;
    temporary_dir_ = true;
  } else {
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) co_return Error::New("make data directory: " + ec.message());
  }
  std::string torrc = config.torrc_file;
  if (torrc.empty()) {
    std::string pattern = data_dir_ + "/torrc-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) co_return SysError("make torrc", errno);
    ::close(fd);
    torrc = pattern;
  }
  // A file left by an earlier run in the same folder would make Connect dial an outdated port, so
  // it goes before the launch.
  std::string port_file = data_dir_ + "/control-port";
  ::unlink(port_file.c_str());

  std::string executable = config.executable_path.empty() ? "tor" : config.executable_path;
  std::vector<std::string> argv{executable,
                                "--DataDirectory",
                                data_dir_,
                                "--CookieAuthentication",
                                "1",
                                "--DisableNetwork",
                                "1",
                                "--SocksPort",
                                "auto",
                                "-f",
                                torrc,
                                "--ControlPort",
                                "auto",
                                "--ControlPortWriteToFile",
                                port_file,
                                // tor ends with this process, should it die first.
                                "__OwningControllerProcess",
                                std::to_string(::getpid())};
  argv.insert(argv.end(), config.extra_args.begin(), config.extra_args.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals this process ignores or blocks stay ours.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = executable.find('/') == std::string::npos
               ? posix_spawnp(&pid_, executable.c_str(), &actions, &attr, args.data(), environ)
               : posix_spawn(&pid_, executable.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. pid_ is reset because its
  // content is unspecified after a failure, and Reap and StopProcess take a positive value for a
  // child to wait for.
  if (rc != 0) {
    pid_ = -1;
    co_return SpawnError(executable, rc);
  }
  co_return Error{};
}

network::Task<Error> Controller::Connect(Context ctx) {
  std::string port_file = data_dir_ + "/control-port";
  auto deadline = std::chrono::steady_clock::now() + kControlPortWait;
  uint16_t port = 0;
  boost::asio::steady_timer pause(ex_);
  while ((port = ReadControlPort(port_file)) == 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its number may pass to another process; -1 keeps StopProcess from
      // killing that one. In the message a signal shows as 128 plus its number: SIGKILL (9) reads
      // 137.
      pid_ = -1;
      co_return Error::New("tor exited before opening its control port (exit status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
    }
    if (ctx.Done()) co_return ctx.Err();
    if (std::chrono::steady_clock::now() > deadline) co_return Error::New("tor wrote no control port");
    pause.expires_after(std::chrono::milliseconds(20));
    (void)co_await pause.async_wait(network::kTuple);
  }
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket_.async_connect(endpoint, network::kTuple);
  if (ec) co_return Wrap("connect to control port", network::FromErrorCode(ec));
  // Must come before the first Command, which waits for replies that only this loop reads.
  tasks_->Spawn(ex_, ReadLoop());

  auto info = co_await Command("PROTOCOLINFO 1");
  if (!info) co_return info.error();
  bool cookie = false;
  for (const auto& line : info->lines)
    if (line.text.rfind("AUTH METHODS=", 0) == 0) {
      // Cuts out the list between the 13-character prefix and the next space or the line's end.
      // The added commas make the search match whole names: ",COOKIE,SAFECOOKIE," matches,
      // ",SAFECOOKIE," alone does not.
      std::string methods = line.text.substr(13, line.text.find(' ', 13) - 13);
      cookie = ("," + methods + ",").find(",COOKIE,") != std::string::npos;
    }
  if (!cookie) co_return Error::New("tor offers no cookie authentication");
  // The cookie is read from the folder we gave tor, never from a path the
  // control connection names.
  std::string secret = ReadTorFile(data_dir_ + "/control_auth_cookie");
  if (secret.size() != 32) co_return Error::New("unreadable authentication cookie");
  if (auto auth = co_await Command("AUTHENTICATE " + CookieHex(secret)); !auth) co_return auth.error();
  // tor also ends when this control connection does.
  if (auto own = co_await Command("TAKEOWNERSHIP"); !own) co_return own.error();
  co_return Error{};
}

network::Task<void> Controller::ReadLoop() {
  auto self = shared_from_this();
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(buf), network::kTuple);
    if (ec) {
      read_error_ = Wrap("control connection", network::FromErrorCode(ec));
      break;
    }
    if (Error err = parser_.Feed(std::string_view(buf.data(), n))) {
      read_error_ = err;
      break;
    }
    while (auto reply = parser_.Next()) Dispatch(std::move(*reply));
  }
  // A woken Command or EnableNetwork learns from this flag and read_error_ that no more replies
  // will come, so both are set before the wake-ups.
  reading_done_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  reply_wake_.cancel();
  if (on_end_) on_end_();
}

// An event never enters replies_, so one that arrives between a command and its answer is not
// taken for the answer. Handlers run inside ReadLoop: one that blocks holds up all further
// replies. Each handler gets every event, whatever codes it was added with.
void Controller::Dispatch(Reply reply) {
  if (!reply.IsEvent()) {
    replies_.push_back(std::move(reply));
    reply_wake_.cancel();
    return;
  }
  if (on_bootstrap_)
    if (auto status = ParseBootstrap(reply)) on_bootstrap_(*status);
  for (const auto& handler : handlers_) handler(reply);
}

// The line goes out as it is, so text from outside must be checked or quoted first, as GetInfo and
// ConfCommand do. Replies are paired with commands by order alone.
network::Task<Result<Reply>> Controller::Command(std::string line) {
  if (reading_done_) co_return read_error_ ? read_error_ : Error::New("control connection closed");
  line += "\r\n";
  auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(line), network::kTuple);
  (void)n;
  if (ec) co_return Wrap("control connection", network::FromErrorCode(ec));
  // The queue is tested before the connection state, so a reply that came in just before the
  // connection ended is still delivered.
  while (replies_.empty()) {
    if (reading_done_) co_return read_error_ ? read_error_ : Error::New("control connection closed");
    (void)co_await reply_wake_.async_wait(network::kTuple);
  }
  Reply reply = std::move(replies_.front());
  replies_.pop_front();
  if (!reply.Ok()) co_return Error::New(reply.Text());
  co_return reply;
}

network::Task<Result<std::vector<std::pair<std::string, std::string>>>> Controller::GetInfo(std::string key) {
  if (!IsKeywordPath(key)) co_return Error::New("invalid info key");
  auto reply = co_await Command("GETINFO " + key);
  if (!reply) co_return reply.error();
  co_return ReplyPairs(*reply);
}

// Builds one line such as "SETCONF DisableNetwork=0". A bad name anywhere in pairs returns before
// anything is sent. The pairs are held by reference, so the caller's vector must live until the
// task has ended.
network::Task<Error> Controller::ConfCommand(const char* verb,
                                             const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string line = verb;
  for (const auto& [key, value] : pairs) {
    if (!IsKeyword(key)) co_return Error::New("invalid option name");
    line += " " + key + "=" + QuoteValue(value);
  }
  auto reply = co_await Command(std::move(line));
  co_return reply ? Error{} : reply.error();
}

network::Task<Error> Controller::SetConf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return ConfCommand("SETCONF", pairs);
}

network::Task<Error> Controller::ResetConf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return ConfCommand("RESETCONF", pairs);
}

// SETEVENTS replaces tor's whole list, so the full set goes out each time; an empty set sends the
// bare keyword, which turns events off.
network::Task<Error> Controller::SetEvents() {
  std::string line = "SETEVENTS";
  for (const auto& code : events_) line += " " + code;
  auto reply = co_await Command(std::move(line));
  co_return reply ? Error{} : reply.error();
}

network::Task<Error> Controller::AddEvents(std::vector<std::string> codes, EventHandler handler) {
  for (auto& code : codes) {
    if (!IsKeyword(code)) co_return Error::New("invalid event code");
    events_.insert(std::move(code));
  }
  if (handler) handlers_.push_back(std::move(handler));
  co_return co_await SetEvents();
}

network::Task<Error> Controller::EnableNetwork(Context ctx) {
  // Ready already (a data directory of an earlier run)?
  auto phase = co_await GetInfo("status/bootstrap-phase");
  if (!phase) co_return phase.error();
  if (!phase->empty()) {
    if (BootstrapDone(phase->front().second)) co_return Error{};
  }
  std::optional<Error> outcome;
  // Shared with the context's callback, which may run after this returns.
  auto wake = std::make_shared<boost::asio::steady_timer>(ex_, kTorNever);
  // Both callbacks refer to locals of this coroutine, so they are cleared before it returns, and
  // they are set before SETEVENTS so that no early event is missed. ERR ends the wait with an
  // error and NOTICE at 100 with success; a warning, or progress of 80, leaves outcome empty and
  // the wait goes on.
  on_bootstrap_ = [&](const BootstrapStatus& status) {
    if (status.severity == "ERR") {
      outcome = Error::New(status.warning.empty() ? "bootstrap failed" : status.warning);
    } else if (status.severity == "NOTICE" && status.progress >= 100) {
      outcome = Error{};
    } else {
      return;
    }
    wake->cancel();
  };
  on_end_ = [&] { wake->cancel(); };
  auto registration = ctx.OnDone([ex = ex_, weak = std::weak_ptr<boost::asio::steady_timer>(wake)] {
    // The context may end on another thread, while the timer belongs to ex_, so the cancel is
    // posted there; once the wait is over, the weak pointer turns it into nothing.
    boost::asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->cancel();
    });
  });
  // Remembers whether AddEvents had already asked for this code, so that the cleanup below does
  // not take it from other handlers.
  bool had = events_.count("STATUS_CLIENT") != 0;
  events_.insert("STATUS_CLIENT");
  Error err = co_await SetEvents();
  if (!err) {
    auto conf = co_await Command("GETCONF DisableNetwork");
    if (!conf) {
      err = conf.error();
    } else if (auto pairs = ReplyPairs(*conf); pairs && !pairs->empty() && pairs->front().second == "1") {
      std::vector<std::pair<std::string, std::string>> enable;
      enable.emplace_back(std::string("DisableNetwork"), std::string("0"));
      err = co_await SetConf(enable);
    }
  }
  // Everything is tested before each wait, because a cancel during the commands above had no
  // waiter to wake. The outcome is tested first, so it wins over a context that ended meanwhile.
  while (!err && !outcome) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    if (reading_done_) {
      err = read_error_ ? read_error_ : Error::New("control connection closed");
      break;
    }
    (void)co_await wake->async_wait(network::kTuple);
  }
  on_bootstrap_ = nullptr;
  on_end_ = nullptr;
  registration = {};
  if (!had && !reading_done_) {
    events_.erase("STATUS_CLIENT");
    (void)co_await SetEvents();
  }
  if (err) co_return err;
  co_return *outcome;
}

// Polls every 5 ms, since waitpid has no time limit of its own. ECHILD means the child was already
// collected elsewhere and counts as exited. Without the first check, waitpid with -1 would collect
// any child of this process.
bool Controller::Reap(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t got = ::waitpid(pid_, nullptr, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Controller::StopProcess() {
  // This return is essential: kill with -1 would signal every process we have permission to
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Error Controller::Close() {
  if (closed_) return {};
  closed_ = true;
  if (pid_ > 0) {
    // Halt, without waiting for an answer tor may never send.
    auto halt = std::make_shared<std::string>("SIGNAL HALT\r\n");
    network::RunOnThreadOf(ex_, [this, halt] {
      if (!socket_.is_open()) return;
      boost::system::error_code ignored;
      boost::asio::write(socket_, boost::asio::buffer(*halt), ignored);
    });
  }
  if (!Reap(std::chrono::milliseconds(300))) StopProcess();
  // Ends the read that ReadLoop is waiting in, so that the wait for the task group below can
  // finish.
  network::RunOnThreadOf(ex_, [this] {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  });
  (void)tasks_->Wait();
  // The folder goes last, when tor has ended and no longer writes to it.
  if (temporary_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
    if (ec) return Error::New("remove data directory: " + ec.message());
  }
  return {};
}

}  // namespace quorlane::tor
