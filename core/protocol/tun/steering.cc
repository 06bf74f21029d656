#include "core/protocol/tun/steering.h"

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quorlane::tun {
namespace {

// Registers: R6 holds the packet (the absolute and indirect loads read
// through it), R7 the IPv4 header length, R8 the transport protocol, R9
// the hash being built.
constexpr uint8_t R0 = 0, R1 = 1, R6 = 6, R7 = 7, R8 = 8, R9 = 9;

// A program under construction whose forward jumps name labels resolved
// at the end.
class Program {
 public:
  void Insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst;
    insn.src_reg = src;
    insn.off = off;
    insn.imm = imm;
    insns_.push_back(insn);
  }
  void Mov(uint8_t dst, uint8_t src) { Insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void MovImm(uint8_t dst, int32_t imm) { Insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void Alu32(uint8_t op, uint8_t dst, int32_t imm) { Insn(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
  void Xor(uint8_t dst, uint8_t src) { Insn(BPF_ALU | BPF_XOR | BPF_X, dst, src, 0, 0); }
  // R0 = the big-endian value of `size` at the packet's offset `off` (plus
  // `index` for the indirect form); a load past the end ends the program
  // with 0.
  void Load(uint8_t size, int32_t off) { Insn(BPF_LD | size | BPF_ABS, 0, 0, 0, off); }
  void LoadIndexed(uint8_t size, uint8_t index, int32_t off) { Insn(BPF_LD | size | BPF_IND, 0, index, 0, off); }
  // Jumps when the low 32 bits of `reg` compare to `imm` as `op` says.
  void Jump(uint8_t op, uint8_t reg, uint32_t imm, int label) {
    fixups_.push_back({insns_.size(), label});
    Insn(BPF_JMP32 | op | BPF_K, reg, 0, 0, static_cast<int32_t>(imm));
  }
  void Goto(int label) {
    fixups_.push_back({insns_.size(), label});
    Insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
  }
  void Exit() { Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size() - 1);
  }
  void Bind(int label) { labels_[label] = static_cast<int>(insns_.size()); }
  std::vector<bpf_insn>& Finish() {
    for (const auto& [at, label] : fixups_) insns_[at].off = static_cast<int16_t>(labels_[label] - (at + 1));
    return insns_;
  }

 private:
  std::vector<bpf_insn> insns_;
  std::vector<std::pair<size_t, int>> fixups_;
  std::vector<int> labels_;
};

uint32_t Word(const IPBytes& addr, int i) {
  const uint8_t* p = addr.bytes + 4 * i;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void Build(Program& p, const std::optional<IPBytes>& b4, const std::optional<IPBytes>& b6) {
  const int v6 = p.NewLabel(), v4_hash = p.NewLabel(), v4_ports = p.NewLabel(), v6_hash = p.NewLabel(),
            v6_ports = p.NewLabel(), mix = p.NewLabel(), zero = p.NewLabel();
  p.Mov(R6, R1);
  p.Load(BPF_B, 0);
  p.Alu32(BPF_RSH, R0, 4);
  p.Jump(BPF_JEQ, R0, 6, v6);
  p.Jump(BPF_JNE, R0, 4, zero);

  // IPv4: header length, protocol, destination.
  p.Load(BPF_B, 0);
  p.Alu32(BPF_AND, R0, 0xf);
  p.Alu32(BPF_LSH, R0, 2);
  p.Mov(R7, R0);
  p.Load(BPF_B, 9);
  p.Mov(R8, R0);
  p.Load(BPF_W, 16);
  p.Mov(R9, R0);
  if (b4) {
    p.Jump(BPF_JNE, R8, kProtoTCP, v4_hash);
    p.Jump(BPF_JNE, R9, Word(*b4, 0), v4_hash);
    p.LoadIndexed(BPF_H, R7, 2);  // the slot
    p.Exit();
  }
  p.Bind(v4_hash);
  p.Load(BPF_W, 12);
  p.Xor(R9, R0);
  p.Jump(BPF_JEQ, R8, kProtoTCP, v4_ports);
  p.Jump(BPF_JNE, R8, kProtoUDP, mix);
  p.Bind(v4_ports);
  p.LoadIndexed(BPF_W, R7, 0);
  p.Xor(R9, R0);
  p.Goto(mix);

  // IPv6 without extension headers (the stack handles no others).
  p.Bind(v6);
  p.Load(BPF_B, 6);
  p.Mov(R8, R0);
  if (b6) {
    p.Jump(BPF_JNE, R8, kProtoTCP, v6_hash);
    for (int i = 0; i < 4; ++i) {
      p.Load(BPF_W, 24 + 4 * i);
      p.Jump(BPF_JNE, R0, Word(*b6, i), v6_hash);
    }
    p.Load(BPF_H, 42);
    p.Exit();
  }
  p.Bind(v6_hash);
  p.MovImm(R9, 0);
  for (int off = 8; off < 40; off += 4) {
    p.Load(BPF_W, off);
    p.Xor(R9, R0);
  }
  p.Jump(BPF_JEQ, R8, kProtoTCP, v6_ports);
  p.Jump(BPF_JNE, R8, kProtoUDP, mix);
  p.Bind(v6_ports);
  p.Load(BPF_W, 40);
  p.Xor(R9, R0);

  // The high half of a multiplicative hash of the folded words: every
  // input bit reaches the low bits the kernel takes the queue from (the
  // kernel hands out even source ports to connections, so the lowest bit
  // alone decides nothing).
  p.Bind(mix);
  p.Mov(R0, R9);
  p.Alu32(BPF_RSH, R0, 16);
  p.Xor(R9, R0);
  p.Alu32(BPF_MUL, R9, static_cast<int32_t>(0x9E3779B1u));
  p.Mov(R0, R9);
  p.Alu32(BPF_RSH, R0, 16);
  p.Exit();
  p.Bind(zero);
  p.MovImm(R0, 0);
  p.Exit();
}

}  // namespace

Result<int> LoadSteeringProgram(const std::optional<IPBytes>& b4, const std::optional<IPBytes>& b6) {
  Program program;
  Build(program, b4, b6);
  auto& insns = program.Finish();
  static const char kLicense[] = "GPL";
  std::array<char, 16384> log{};
  auto load = [&](bool with_log) {
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<uint64_t>(insns.data());
    attr.insn_cnt = static_cast<uint32_t>(insns.size());
    attr.license = reinterpret_cast<uint64_t>(kLicense);
    if (with_log) {
      attr.log_buf = reinterpret_cast<uint64_t>(log.data());
      attr.log_size = log.size();
      attr.log_level = 1;
    }
    return static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
  };
  int fd = load(false);
  if (fd < 0) {
    const int errnum = errno;
    std::string text = std::string("load steering program: ") + std::strerror(errnum);
    // The verifier's account, for a program it refused.
    if (errnum == EACCES || errnum == EINVAL) {
      if (int again = load(true); again >= 0) ::close(again);
      if (log[0]) text += ": " + std::string(log.data());
    }
    return Error::New(text);
  }
  return fd;
}

}  // namespace quorlane::tun
