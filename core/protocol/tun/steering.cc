#include "core/protocol/tun/steering.h"

#include "core/protocol/tun/bpf_program.h"

namespace quorlane::tun {
namespace {

using bpf::Program;
using bpf::R0, bpf::R1, bpf::R6, bpf::R7, bpf::R8, bpf::R9;

// Registers: R6 holds the packet (the absolute and indirect loads read
// through it), R7 the IPv4 header length, R8 the transport protocol, R9
// the hash being built.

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
  return bpf::LoadProgram(BPF_PROG_TYPE_SOCKET_FILTER, program.Finish(), "steering");
}

}  // namespace quorlane::tun
