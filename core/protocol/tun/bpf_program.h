// A small assembler for the BPF programs the TUN stack hands the kernel,
// and their loading.
#pragma once

#include <linux/bpf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/common/result.h"

namespace quorlane::tun::bpf {

constexpr uint8_t R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, R8 = 8, R9 = 9, FP = 10;

// A program under construction whose jumps name labels resolved at the
// end.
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
  void AddImm(uint8_t dst, int32_t imm) { Insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  void Alu32(uint8_t op, uint8_t dst, int32_t imm) { Insn(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
  void Xor(uint8_t dst, uint8_t src) { Insn(BPF_ALU | BPF_XOR | BPF_X, dst, src, 0, 0); }
  // `dst` = the address of a frame slot (a negative offset from FP).
  void FrameAddress(uint8_t dst, int16_t off) {
    Mov(dst, FP);
    AddImm(dst, off);
  }
  // Memory through a register: `dst` = *(size *)(src + off), and back.
  void LoadMem(uint8_t size, uint8_t dst, uint8_t src, int16_t off) { Insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
  void StoreMem(uint8_t size, uint8_t dst, int16_t off, uint8_t src) { Insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
  void StoreImm(uint8_t size, uint8_t dst, int16_t off, int32_t imm) { Insn(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
  // `dst` = the map the descriptor names (two instruction slots).
  void LoadMap(uint8_t dst, int map_fd) {
    Insn(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, map_fd);
    Insn(0, 0, 0, 0, 0);
  }
  void Call(int32_t helper) { Insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  // R0 = the big-endian value of `size` at the packet's offset `off` (plus
  // `index` for the indirect form); a load past the end ends the program
  // with 0. Socket filters only.
  void Load(uint8_t size, int32_t off) { Insn(BPF_LD | size | BPF_ABS, 0, 0, 0, off); }
  void LoadIndexed(uint8_t size, uint8_t index, int32_t off) { Insn(BPF_LD | size | BPF_IND, 0, index, 0, off); }
  // Jumps when the low 32 bits of `reg` compare to `imm` as `op` says.
  void Jump(uint8_t op, uint8_t reg, uint32_t imm, int label) {
    fixups_.push_back({insns_.size(), label});
    Insn(BPF_JMP32 | op | BPF_K, reg, 0, 0, static_cast<int32_t>(imm));
  }
  // The same on all 64 bits (helper results, pointers).
  void Jump64(uint8_t op, uint8_t reg, int32_t imm, int label) {
    fixups_.push_back({insns_.size(), label});
    Insn(BPF_JMP | op | BPF_K, reg, 0, 0, imm);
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

// Loads a finished program of `type`; the descriptor is the caller's to
// close. A refusal carries the verifier's account.
Result<int> LoadProgram(bpf_prog_type type, const std::vector<bpf_insn>& insns, const char* name);

// The kernel's bpf() call, its failure as -1 with errno.
int Call(int cmd, bpf_attr& attr);

}  // namespace quorlane::tun::bpf
