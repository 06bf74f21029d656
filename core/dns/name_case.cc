#include "core/dns/name_case.h"

#include <cstring>

namespace quorlane::dns {
namespace {

// Label lengths are below 64, so folding every byte of a wire name folds
// only the letters of its labels.
uint8_t Fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

}  // namespace

void AppendFoldedName(const Question& q, std::string& out) {
  for (size_t i = 0; i < q.name_len; ++i) out.push_back(char(Fold(q.name[i])));
}

void SetQuestionCase(std::span<uint8_t> msg, const Question& q) {
  if (msg.size() < kHeaderSize + q.name_len || Get16(msg.data() + 4) == 0) return;
  uint8_t* at = msg.data() + kHeaderSize;
  for (size_t i = 0; i < q.name_len; ++i)
    if (Fold(at[i]) != Fold(q.name[i])) return;
  std::memcpy(at, q.name, q.name_len);
}

}  // namespace quorlane::dns
