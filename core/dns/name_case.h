// Letter case of DNS names, which compare case-insensitively (ASCII
// letters only): cache keys fold it, answers from the cache carry the
// asker's own.
#pragma once

#include <span>
#include <string>

#include "core/dns/message.h"

namespace quorlane::dns {

// Appends `q`'s wire name with ASCII letters folded to lower case.
void AppendFoldedName(const Question& q, std::string& out);

// Writes `q`'s name over the first question's name of `msg` when the two
// differ only in letter case, so an answer shared between spellings
// carries the asker's; any other message is left alone.
void SetQuestionCase(std::span<uint8_t> msg, const Question& q);

}  // namespace quorlane::dns
