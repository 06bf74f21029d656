/*
 * Hands finished BPF programs to the kernel through the raw bpf() system call. LoadProgram first
 * loads without a log and, on a refusal, loads again just to collect the verifier's text for the
 * error.
 */
#include "core/protocol/tun/bpf_program.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorlane::tun::bpf {

int Call(int cmd, bpf_attr& attr) { return static_cast<int>(::syscall(SYS_bpf, cmd, &attr, sizeof(attr))); }

Result<int> LoadProgram(bpf_prog_type type, const std::vector<bpf_insn>& insns, const char* name) {
  static const char kLicense[] = "GPL";
  std::array<char, 65536> log{};
  auto load = [&](bool with_log) {
    bpf_attr attr{};
    attr.prog_type = type;
    attr.insns = reinterpret_cast<uint64_t>(insns.data());
    attr.insn_cnt = static_cast<uint32_t>(insns.size());
    attr.license = reinterpret_cast<uint64_t>(kLicense);
    std::strncpy(attr.prog_name, name, sizeof(attr.prog_name) - 1);
    if (with_log) {
      attr.log_buf = reinterpret_cast<uint64_t>(log.data());
      attr.log_size = log.size();
      attr.log_level = 1;
    }
    return Call(BPF_PROG_LOAD, attr);
  };
  int fd = load(false);
  if (fd < 0) {
    // Saved at once, since building the text or the second load may change errno.
    const int errnum = errno;
    std::string text = std::string("load ") + name + " program: " + std::strerror(errnum);
    // The verifier's account, for a program it refused.
    if (errnum == EACCES || errnum == EINVAL) {
      // Should the second try succeed, its descriptor is closed and the first error is still
      // returned.
      if (int again = load(true); again >= 0) ::close(again);
      if (log[0]) text += ": " + std::string(log.data());
    }
    return Error::New(text);
  }
  return fd;
}

}  // namespace quorlane::tun::bpf
