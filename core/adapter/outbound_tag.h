// Groups of outbounds and the tag that names what a connection leaves
// through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/adapter/outbound.h"

namespace quorlane::adapter {

// An outbound that chooses among member outbounds (a selector, a URL-test
// group). A member may itself be a group.
class OutboundGroup : public Outbound {
 public:
  // The tag of the member in use now.
  virtual std::string Now() const = 0;
  // The member tags in configured order.
  virtual std::vector<std::string> All() const = 0;
  const OutboundGroup* Group() const final { return this; }
};

// A group whose member is chosen by the user (a selector).
class SelectorGroup : public OutboundGroup {
 public:
  // Makes `tag` the member in use; false when it is not a member.
  virtual bool SelectOutbound(const std::string& tag) = 0;
};

// A group that chooses its member by URL tests ("urltest").
class URLTestGroup : public OutboundGroup {
 public:
  // One test run on the group's own tasks: members whose result is older
  // than the group's interval are tested (all of them when forced), then
  // the choice follows the results. Gives the delays by member tag; empty
  // when another run is in progress.
  virtual network::Task<std::map<std::string, uint16_t>> URLTest(bool force) = 0;
};

// A group's current member (one level only), else the outbound's own tag.
std::string OutboundTag(const Outbound& outbound);

}  // namespace quorlane::adapter
