// Debian's sshd on a free loopback port, with a configuration, host key and
// authorized keys of its own in a temporary folder. It runs in mount and
// PID namespaces of its own: there root's password is the test's (a copy of
// the shadow file is mounted over the system's) and the privilege
// separation folder lies in the test's folder, and ending the namespace's
// first process ends every sshd of the run.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::sshtest {

// Runs a program to its end and returns its standard output.
inline std::string Run(const std::vector<std::string>& argv) {
  clashapi::testing::Child child(argv);
  return child.Wait(std::chrono::seconds(30)).out;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A key pair made by ssh-keygen: `path` holds the private key, `path`.pub
// the public one.
struct KeyPair {
  std::string path;
  std::string private_text;
  std::string public_line;
};

inline KeyPair MakeKey(const std::string& path, const std::string& type, const std::string& passphrase,
                       bool pem = false) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path};
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  (void)Run(argv);
  std::string line = ReadText(path + ".pub");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return {path, ReadText(path), line};
}

class Sshd {
 public:
  // `root_password` is root's password inside the server's namespace.
  Sshd(const std::string& dir, const std::string& root_password, const std::vector<std::string>& authorized,
       const std::string& host_key_type = "ed25519")
      : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/run/sshd");
    std::filesystem::permissions(dir_ + "/run/sshd", std::filesystem::perms(0755));
    host_ = MakeKey(dir_ + "/host_key", host_key_type, "");
    {
      std::ofstream keys(dir_ + "/authorized_keys");
      for (const auto& line : authorized) keys << line << "\n";
    }
    // The system's shadow file with root's password replaced.
    std::string hash = Run({"openssl", "passwd", "-6", root_password});
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    {
      std::istringstream system_shadow(ReadText("/etc/shadow"));
      std::ofstream shadow(dir_ + "/shadow");
      std::string line;
      while (std::getline(system_shadow, line)) {
        if (line.rfind("root:", 0) == 0) {
          size_t second = line.find(':', 5);
          line = "root:" + hash + line.substr(second);
        }
        shadow << line << "\n";
      }
    }
    port_ = proxytest::FreePort();
    {
      std::ofstream config(dir_ + "/sshd_config");
      config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_key\n"
             << "AuthorizedKeysFile " << dir_ << "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
             << "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
             << "PubkeyAuthentication yes\nAllowTcpForwarding yes\nLogLevel VERBOSE\nMaxSessions 64\n"
             << "MaxStartups 64\n";
    }
    std::string script = "mount --bind \"$0/shadow\" /etc/shadow && mount --bind \"$0/run\" /run && "
                         "exec /usr/sbin/sshd -D -e -f \"$0/sshd_config\" 2>\"$0/sshd.log\"";
    std::vector<std::string> argv{"unshare", "--mount",  "--propagation", "private", "--pid", "--fork",
                                  "--kill-child", "--", "/bin/sh", "-c", script, dir_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0 && !proxytest::WaitListening(port_)) Stop();
  }
  ~Sshd() { Stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  explicit operator bool() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  const KeyPair& host_key() const { return host_; }
  std::string Log() const { return ReadText(dir_ + "/sshd.log"); }
  // Stops the server; every sshd of its namespace ends with it (unshare
  // ignores SIGTERM while its child runs, and kills the child as it dies).
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string dir_;
  KeyPair host_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorlane::sshtest
