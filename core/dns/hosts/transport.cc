/*
 * Answers address questions from configured entries first, then from the hosts files in their
 * given order, where the first source that knows the name wins. NewTransport prepares both, keying
 * the configured entries by CanonicalName, the same form Exchange looks up.
 */
#include "core/dns/hosts/transport.h"

namespace quorlane::dns::hosts {

Transport::Transport(std::string tag, std::vector<std::shared_ptr<File>> files,
                     std::map<std::string, std::vector<Address>> predefined)
    : TransportAdapter("hosts", std::move(tag)), files_(std::move(files)), predefined_(std::move(predefined)) {}

network::Task<Result<adapter::DNSMessage>> Transport::Exchange(Context, adapter::DNSMessage query) {
  Question q;
  if (!ReadQuestion(query, q)) co_return FixedResponseStatus(query, kRcodeNameError);
  if (q.type == kTypeA || q.type == kTypeAAAA) {
    const std::string name = CanonicalName(q.Text());
    // A name that has only IPv4 addresses still ends the search for an AAAA question:
    // FixedResponse leaves out the other family and gives success with no records.
    if (auto it = predefined_.find(name); it != predefined_.end())
      co_return FixedResponse(Get16(query.data()), q, it->second, 600);
    for (const auto& file : files_) {
      auto addresses = file->Lookup(name);
      if (!addresses.empty()) co_return FixedResponse(Get16(query.data()), q, addresses, 600);
    }
  }
  Message reply = FixedResponseStatus(query, kRcodeNameError);
  // Overwrites the flags set by FixedResponseStatus, so only the response bit and the name error
  // remain, without AA, RD and RA.
  Put16(&reply[2], uint16_t(kFlagQR | kRcodeNameError));
  co_return reply;
}

Result<adapter::DNSTransportPtr> NewTransport(const Context&, log::ContextLoggerPtr, const std::string& tag,
                                              option::HostsDNSServerOptions options) {
  std::vector<std::shared_ptr<File>> files;
  if (options.path.empty()) files.push_back(std::make_shared<File>(kDefaultPath));
  for (const auto& path : options.path) files.push_back(std::make_shared<File>(ExpandEnv(path)));
  std::map<std::string, std::vector<Address>> predefined;
  if (options.predefined)
    for (const auto& [name, addresses] : options.predefined->pairs) {
      std::vector<Address> list;
      for (const auto& a : addresses) list.push_back(a.addr);
      // Names differing only in case or final dot meet here, and the later one wins.
      predefined[CanonicalName(name)] = std::move(list);
    }
  return adapter::DNSTransportPtr(std::make_shared<Transport>(tag, std::move(files), std::move(predefined)));
}

}  // namespace quorlane::dns::hosts
