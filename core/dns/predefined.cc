/*
 * Builds the wire reply of a predefined rule from the query: a status reply carrying the question
 * comes first, then the records are packed and appended section by section, and the header counts
 * are patched in place. Any failure gives an error instead of a partial message.
 */
#include "core/dns/predefined.h"

namespace quorlane::dns {
namespace {

// Appends `record` to `out`, under `name` (wire form) when its owner is a
// wildcard that covers `name_text`.
Error AppendRecord(Message& out, const dnsmsg::Record& record, const Question& q, const std::string& name_text) {
  auto wire = record.Pack();
  if (!wire) return wire.error();
  const std::string line = record.ZoneLine();
  const std::string_view owner = std::string_view(line).substr(0, line.find_first_of(" \t"));
  if (!owner.empty() && owner.front() == '*' && std::string_view(name_text).ends_with(owner.substr(1))) {
    // ReadName gives the offset just after the packed owner, so the question's name can replace it
    // while type, class, TTL and data stay as packed.
    const size_t after_owner = ReadName(*wire, 0);
    if (after_owner == 0) return Error::New("dns: bad predefined record");
    out.insert(out.end(), q.name, q.name + q.name_len);
    out.insert(out.end(), wire->begin() + after_owner, wire->end());
  } else {
    out.insert(out.end(), wire->begin(), wire->end());
  }
  return {};
}

}  // namespace

Result<Message> PredefinedResponse(const adapter::RuleActionPredefined& action, Bytes query) {
  Message out = FixedResponseStatus(query, action.rcode);
  if (action.answer.empty() && action.ns.empty() && action.extra.empty()) return out;
  Question q;
  if (!ReadQuestion(query, q)) return Error::New("dns: bad query");
  const std::string name_text = q.Text();
  const std::vector<dnsmsg::Record>* sections[3] = {&action.answer, &action.ns, &action.extra};
  for (int s = 0; s < 3; ++s) {
    if (sections[s]->size() > 0xFFFF) return Error::New("dns: too many predefined records");
    for (const auto& record : *sections[s])
      if (Error err = AppendRecord(out, record, q, name_text)) return err;
    // The counts of the three sections sit at header bytes 6, 8 and 10, so s = 2 writes offset 10.
    // The order of `sections` has to match.
    Put16(&out[6 + 2 * s], uint16_t(sections[s]->size()));
  }
  // 65535 is the most a DNS message can hold behind the 16-bit length prefix of TCP.
  if (out.size() > 0xFFFF) return Error::New("dns: predefined reply too long");
  return out;
}

}  // namespace quorlane::dns
