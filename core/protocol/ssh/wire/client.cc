/*
 * Runs a libssh2 session over an asynchronous connection instead of a socket. ReadLoop fills in_,
 * from which Recv feeds the library; Send appends the library's output to out_, which WriteLoop
 * writes to the connection. A library call that cannot go on returns EAGAIN, and its caller waits
 * for progress and repeats it. Session calls and buffer accesses are run on the executor ex_,
 * which takes the place of a lock. When either loop stops, End marks the client ended and wakes
 * the waiters.
 */
#include "core/protocol/ssh/wire/client.h"

#include <errno.h>
#include <libssh2.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/common/network/as_tuple.h"
#include "core/option/base64_bytes.h"
#include "core/protocol/ssh/wire/keys.h"
#include "core/protocol/ssh/wire/library.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::ssh {

namespace {

// Input read ahead of the library, and output at which channel writes wait
// for the writer: enough for a few packets of every channel at full speed.
constexpr size_t kSshInputSize = 256 * 1024;
// A mark and not a hard limit: it is checked before a channel write, and Send then takes whatever
// the library produces, so out_ can grow past it.
constexpr size_t kSshOutputHigh = 512 * 1024;

// Timers set to this time do not expire by themselves; they serve as wake signals, and cancelling
// one resumes the coroutines waiting on it.
constexpr auto kSshNever = boost::asio::steady_timer::time_point::max();

// The connection's end as the channels report it: a cut, never a clean end.
Error SshEndedError() { return Wrap("ssh connection closed", network::ErrConnReset()); }

}  // namespace

// What the channel streams use of the client.
struct Client::Access {
  static network::Task<void> WaitProgress(Client& c) { return c.WaitProgress(); }
  static LIBSSH2_SESSION* Session(Client& c) { return c.session_; }
  // Counts only output that still waits; the batch WriteLoop is sending sits in writing_ and is
  // left out.
  static bool OutputFull(const Client& c) { return c.out_.size() > kSshOutputHigh; }
  static void Release(Client& c, LIBSSH2_CHANNEL* channel) { c.ReleaseChannel(channel); }
  static network::Executor Executor(const Client& c) { return c.ex_; }
  static void Spawn(Client& c, network::Task<void> task) { c.tasks_->Spawn(c.ex_, std::move(task)); }
};

namespace {

// One "direct-tcpip" channel as a stream. Every library call on it runs on
// the client's executor and first checks that the channel is still open:
// Close (any thread) marks it and hands it to the client to free there.
class SshChannelConn final : public network::Conn {
 public:
  SshChannelConn(std::shared_ptr<Client> client, LIBSSH2_CHANNEL* channel)
      : client_(std::move(client)), channel_(channel), ex_(Client::Access::Executor(*client_)) {}
  ~SshChannelConn() override { (void)Close(); }

  // The work moves to the client's executor because a libssh2 session must not be used from two
  // threads at once. The caller's span has to stay valid until the task finishes.
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override { return quic::On(ex_, DoRead(out)); }
  network::Task<Error> Write(std::span<const std::byte> data) override { return quic::On(ex_, DoWrite(data)); }
  Error Close() override {
    // The exchange lets only the first caller through, since Close may be called more than once
    // and the destructor calls it again; a second release would free the channel twice.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    Client::Access::Release(*client_, channel_);
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    // The task holds this reference, so the connection object stays alive until the EOF is sent or
    // given up.
    auto self = std::static_pointer_cast<SshChannelConn>(shared_from_this());
    Client::Access::Spawn(*client_, SendEof(std::move(self)));
    return {};
  }
  // Channels have no local or remote socket address of their own.
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  // The channel keeps no deadlines.
  Error SetReadDeadline(network::TimePoint) override { return network::ErrInvalidArgument(); }
  Error SetWriteDeadline(network::TimePoint) override { return network::ErrInvalidArgument(); }
  network::Executor GetExecutor() const override { return ex_; }

 private:
  bool Open() const { return !closed_.load(std::memory_order_acquire); }

  network::Task<Result<size_t>> DoRead(std::span<std::byte> out) {
    for (;;) {
      // Checked again after each wait: Close may have run while this coroutine was suspended, and
      // channel_ may have been freed since.
      if (!Open()) co_return ErrClosed();
      ssize_t rc = libssh2_channel_read(channel_, reinterpret_cast<char*>(out.data()), out.size());
      if (rc > 0) co_return size_t(rc);
      // Zero alone does not mean the end of the stream; only together with the channel's EOF flag
      // is it a clean end.
      if (rc == 0 && libssh2_channel_eof(channel_)) co_return ErrEOF();
      if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN)
        co_return Error::New(LastErrorText(Client::Access::Session(*client_), "channel read failed"));
      // Comes after the read, so that data which arrived before the connection ended is still
      // delivered before the cut is reported.
      if (client_->Ended()) co_return SshEndedError();
      co_await Client::Access::WaitProgress(*client_);
    }
  }

  network::Task<Error> DoWrite(std::span<const std::byte> data) {
    while (!data.empty()) {
      if (!Open()) co_return ErrClosed();
      if (client_->Ended()) co_return SshEndedError();
      // Holds the writer back while the connection is slower than the channel. WriteLoop signals
      // progress after each batch, and the test is then made again.
      if (Client::Access::OutputFull(*client_)) {
        co_await Client::Access::WaitProgress(*client_);
        continue;
      }
      ssize_t rc = libssh2_channel_write(channel_, reinterpret_cast<const char*>(data.data()), data.size());
      if (rc > 0) {
        // The library may take only part of the data: if it takes 10 of 25 bytes, the loop goes on
        // with the other 15.
        data = data.subspan(size_t(rc));
        continue;
      }
      if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN)
        co_return Error::New(LastErrorText(Client::Access::Session(*client_), "channel write failed"));
      co_await Client::Access::WaitProgress(*client_);  // the peer's window is full
    }
    co_return Error{};
  }

  static network::Task<void> SendEof(std::shared_ptr<SshChannelConn> self) {
    while (self->Open() && !self->client_->Ended()) {
      if (libssh2_channel_send_eof(self->channel_) != LIBSSH2_ERROR_EAGAIN) break;
      co_await Client::Access::WaitProgress(*self->client_);
    }
  }

  std::shared_ptr<Client> client_;
  // Owned by this object until Close hands it to the client, which frees it on the executor.
  LIBSSH2_CHANNEL* channel_;
  network::Executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Client::Client(network::ConnPtr conn, std::shared_ptr<network::TaskGroup> tasks)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      tasks_(std::move(tasks)),
      in_(kSshInputSize),
      progress_(ex_, kSshNever),
      reader_wake_(ex_, kSshNever),
      writer_wake_(ex_, kSshNever),
      ended_wake_(ex_, kSshNever) {}

Client::~Client() {
  if (session_) libssh2_session_free(session_);
}

network::Task<Result<std::shared_ptr<Client>>> Client::Connect(network::ConnPtr conn, const ClientConfig& config,
                                                               std::shared_ptr<network::TaskGroup> tasks) {
  InitLibrary();
  // Held by a shared pointer before the handshake starts, because Handshake and the loops take
  // references to the client from itself.
  std::shared_ptr<Client> client(new Client(std::move(conn), std::move(tasks)));
  Error err = co_await quic::On(client->ex_, client->Handshake(config));
  // The loops may already be running with their own references to the client, so closing the
  // connection is what makes them finish.
  if (err) {
    (void)client->Close();
    co_return err;
  }
  co_return client;
}

// The order matters. Callbacks, banner and key algorithms have to be set before the SSH handshake
// uses them, and both loops must be started before it, since it can only advance while they move
// bytes.
network::Task<Error> Client::Handshake(const ClientConfig& config) {
  // The last argument is what Send and Recv get back through `abstract`, which is how these static
  // callbacks find their client.
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!session_) co_return Error::New("out of memory");
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Client::Send));
  libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Client::Recv));
  // With blocking off, a call that lacks data returns EAGAIN; otherwise it would hold up the
  // executor that ReadLoop needs to bring that data.
  libssh2_session_set_blocking(session_, 0);
  if (!config.client_version.empty() && libssh2_session_banner_set(session_, config.client_version.c_str()) != 0)
    co_return Error::New(LastErrorText(session_, "client version refused"));
  if (!config.host_key_algorithms.empty()) {
    std::string list;
    // Builds the comma-separated list libssh2 expects, in order of preference: ssh-ed25519 and
    // rsa-sha2-256 become "ssh-ed25519,rsa-sha2-256".
    for (const auto& name : config.host_key_algorithms) list += (list.empty() ? "" : ",") + name;
    if (libssh2_session_method_pref(session_, LIBSSH2_METHOD_HOSTKEY, list.c_str()) != 0)
      co_return Error::New(LastErrorText(session_, "host key algorithms refused"));
  }
  // The stop function holds the client weakly, so that the task group does not keep it alive just
  // to be able to stop it.
  std::weak_ptr<Client> weak = weak_from_this();
  std::function<void()> stop = [weak] {
    if (auto c = weak.lock()) (void)c->Close();
  };
  tasks_->Spawn(ex_, ReadLoop(), stop);
  tasks_->Spawn(ex_, WriteLoop(), stop);

  // The stream is ours, not a socket the library should touch.
  for (;;) {
    int rc = libssh2_session_handshake(session_, PlaceholderSocket());
    if (rc == 0) break;
    // EAGAIN is worth repeating only while the connection lives; after its end no more bytes come
    // and the loop would not finish.
    if (rc != LIBSSH2_ERROR_EAGAIN || Ended()) co_return Error::New(LastErrorText(session_, "handshake failed"));
    co_await WaitProgress();
  }

  if (!config.host_keys.empty()) {
    size_t length = 0;
    int type = 0;
    // The raw key must equal one of the configured keys exactly. This is done before Login, so
    // that the password is not sent to a server whose key does not match.
    const char* key = libssh2_session_hostkey(session_, &length, &type);
    std::string_view wire = key ? std::string_view(key, length) : std::string_view();
    bool accepted = std::any_of(config.host_keys.begin(), config.host_keys.end(),
                                [&](const std::string& k) { return k == wire; });
    if (!accepted)
      co_return Error::New("host key mismatch, server send " + KeyTypeName(wire) + " " +
                           option::EncodeBase64(wire));
  }
  co_return co_await Login(config);
}

network::Task<Error> Client::Login(const ClientConfig& config) {
  // A refusal moves on to the next method; anything else ends the login.
  auto refused = [](int rc) {
    return rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
           rc == LIBSSH2_ERROR_PASSWORD_EXPIRED || rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED;
  };
  const std::string& user = config.user;
  std::vector<std::string> attempted;
  // The password is tried first and the key second, each only if configured. Each loop repeats its
  // call with the same arguments while the library answers EAGAIN, because libssh2 continues the
  // request it has begun.
  if (!config.password.empty()) {
    attempted.push_back("password");
    for (;;) {
      int rc = libssh2_userauth_password_ex(session_, user.data(), unsigned(user.size()), config.password.data(),
                                            unsigned(config.password.size()), nullptr);
      if (rc == 0) co_return Error{};
      if (refused(rc)) break;
      if (rc != LIBSSH2_ERROR_EAGAIN || Ended()) co_return Error::New(LastErrorText(session_, "password login failed"));
      co_await WaitProgress();
    }
  }
  if (!config.private_key.empty()) {
    attempted.push_back("publickey");
    const char* passphrase = config.private_key_passphrase.empty() ? nullptr : config.private_key_passphrase.c_str();
    for (;;) {
      // No public key is passed; libssh2 derives it from the private one.
      int rc = libssh2_userauth_publickey_frommemory(session_, user.data(), user.size(), nullptr, 0,
                                                     config.private_key.data(), config.private_key.size(), passphrase);
      if (rc == 0) co_return Error{};
      if (refused(rc)) break;
      if (rc != LIBSSH2_ERROR_EAGAIN || Ended()) co_return Error::New(LastErrorText(session_, "key login failed"));
      co_await WaitProgress();
    }
  }
  // If both methods were refused the text lists [password publickey]; if none was configured the
  // brackets are empty.
  std::string names;
  for (const auto& name : attempted) names += (names.empty() ? "" : " ") + name;
  co_return Error::New("unable to authenticate, attempted methods [" + names + "], no supported methods remain");
}

network::Task<Result<network::ConnPtr>> Client::OpenChannel(std::string host, uint16_t port) {
  auto self = shared_from_this();
  // Captures nothing and takes everything by value: parameters are kept in the coroutine's frame,
  // while captures would be lost with the lambda object once OpenChannel returns.
  auto open = [](std::shared_ptr<Client> c, std::string host, uint16_t port) -> network::Task<Result<network::ConnPtr>> {
    while (c->opening_ && !c->Ended()) co_await c->WaitProgress();
    // One open runs at a time, because libssh2 keeps the state of an unfinished open in the
    // session, and a second open begun between two EAGAIN results would get mixed up with it.
    c->opening_ = true;
    LIBSSH2_CHANNEL* channel = nullptr;
    Error err;
    for (;;) {
      channel = libssh2_channel_direct_tcpip_ex(c->session_, host.c_str(), port, "0.0.0.0", 0);
      if (channel) break;
      if (libssh2_session_last_errno(c->session_) != LIBSSH2_ERROR_EAGAIN || c->Ended()) {
        // If the connection ended while the library was only waiting, its last error is just
        // EAGAIN, so the end of the connection is reported instead.
        err = c->Ended() && libssh2_session_last_errno(c->session_) == LIBSSH2_ERROR_EAGAIN
                  ? SshEndedError()
                  : Error::New(LastErrorText(c->session_, "channel open failed"));
        break;
      }
      co_await c->WaitProgress();
    }
    c->opening_ = false;
    c->NotifyProgress();  // the next open may go
    if (!channel) co_return err;
    co_return network::ConnPtr(std::make_shared<SshChannelConn>(c, channel));
  };
  co_return co_await quic::On(ex_, open(std::move(self), std::move(host), port));
}

// The check and the wait both run on ex_, where End also runs from the loops, so the wake cannot
// slip in between. If the client has already ended, it returns without waiting.
network::Task<void> Client::Wait() {
  auto self = shared_from_this();
  auto wait = [](std::shared_ptr<Client> c) -> network::Task<void> {
    while (!c->Ended()) (void)co_await c->ended_wake_.async_wait(network::kTuple);
  };
  co_await quic::On(ex_, wait(std::move(self)));
}

// Touches neither the session nor the buffers. The pending read or write on the connection then
// fails, and the loop it belongs to calls End.
Error Client::Close() { return conn_->Close(); }

network::Task<void> Client::ReadLoop() {
  auto self = shared_from_this();
  while (!Ended()) {
    // Starting again at the front when all input has been taken avoids moving bytes later.
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (in_end_ == in_.size()) {
      // The buffer is full and nothing has been taken, so there is no room to gain by moving. Recv
      // wakes this wait when it takes bytes from a full buffer.
      if (in_begin_ == 0) {
        (void)co_await reader_wake_.async_wait(network::kTuple);  // the library takes some first
        continue;
      }
      // Moves the unread bytes to the front. With 262144 bytes of buffer and in_begin_ at 200000,
      // the last 62144 bytes move and 200000 become free at the end.
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    // While this read is pending, Recv may advance in_begin_ but changes neither in_end_ nor the
    // place of the bytes, so the span being filled stays valid.
    auto n = co_await conn_->Read(std::span(in_.data() + in_end_, in_.size() - in_end_));
    if (!n) break;
    in_end_ += *n;
    NotifyProgress();
  }
  // Recv still hands out what is buffered and reports the end only after that.
  eof_ = true;
  End();
}

network::Task<void> Client::WriteLoop() {
  auto self = shared_from_this();
  while (!Ended()) {
    if (out_.empty()) {
      (void)co_await writer_wake_.async_wait(network::kTuple);
      continue;
    }
    // The swap gives Send an empty out_ to append to while this batch is being written. Writing
    // from out_ itself would be unsound, as an insert could reallocate it in the middle of the
    // write.
    writing_.swap(out_);
    Error err = co_await conn_->Write(writing_);
    writing_.clear();
    if (err) break;
    NotifyProgress();
  }
  End();
}

// Progress is one signal shared by all waiters, so each must test its own condition again
// afterwards. The signal is not remembered: a caller has to go from its test to this wait on ex_
// without suspending in between.
network::Task<void> Client::WaitProgress() { (void)co_await progress_.async_wait(network::kTuple); }

void Client::NotifyProgress() { progress_.cancel(); }

void Client::End() {
  // Both loops end here, and only the first does the work. The flag is set before the timers are
  // cancelled, so that every coroutine woken sees the client as ended.
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  (void)conn_->Close();
  progress_.cancel();
  reader_wake_.cancel();
  writer_wake_.cancel();
  ended_wake_.cancel();
}

void Client::ReleaseChannel(LIBSSH2_CHANNEL* channel) { tasks_->Spawn(ex_, FreeChannel(channel)); }

network::Task<void> Client::FreeChannel(LIBSSH2_CHANNEL* channel) {
  auto self = shared_from_this();
  NotifyProgress();  // a read or write of the channel that waits sees it closed
  // The library closes the channel (and waits for the peer's close) first;
  // once the connection has ended it frees it at once.
  while (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN) co_await WaitProgress();
}

ssize_t Client::Send(int, const void* buffer, size_t length, int, void** abstract) {
  auto* c = static_cast<Client*>(*abstract);
  // Everything is taken: the library must never hold a packet half sent.
  bool idle = c->out_.empty();
  const auto* bytes = static_cast<const std::byte*>(buffer);
  c->out_.insert(c->out_.end(), bytes, bytes + length);
  // The writer sleeps only when out_ is empty, so only the first bytes put into an empty buffer
  // need to wake it. If it is in the middle of a write, the cancel does nothing and the loop finds
  // the new bytes by itself.
  if (idle) c->writer_wake_.cancel();
  return ssize_t(length);
}

ssize_t Client::Recv(int, void* buffer, size_t length, int, void** abstract) {
  auto* c = static_cast<Client*>(*abstract);
  size_t have = c->in_end_ - c->in_begin_;
  // Zero tells libssh2 that the peer is gone, while -EAGAIN makes the session call return EAGAIN
  // so that its caller waits for ReadLoop.
  if (have == 0) return c->eof_ || c->Ended() ? 0 : -EAGAIN;
  // Looks at in_end_ because that is what ReadLoop tests before it sleeps. Once even one byte has
  // been taken from a full buffer, in_begin_ is above 0 and ReadLoop can make room.
  bool full = c->in_end_ == c->in_.size();
  size_t n = std::min(have, length);
  std::memcpy(buffer, c->in_.data() + c->in_begin_, n);
  c->in_begin_ += n;
  if (full) c->reader_wake_.cancel();
  return ssize_t(n);
}

}  // namespace quorlane::ssh
