// The users of one managed inbound as the API sets them: every change is
// pushed to the inbound as the whole user list.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/ssm.h"
#include "core/service/ssmapi/traffic.h"

namespace quorlane::ssmapi {

class UserManager {
 public:
  UserManager(std::shared_ptr<adapter::ManagedSSMServer> server, std::shared_ptr<TrafficManager> traffic)
      : server_(std::move(server)), traffic_(std::move(traffic)) {}

  // Names and keys of every user; counters left at 0.
  std::vector<UserObject> List();
  // Fails with "user NAME already exists" and changes nothing for a known name.
  Error Add(const std::string& name, const std::string& key);
  std::optional<std::string> Get(const std::string& name);
  Error Update(const std::string& name, const std::string& key);
  Error Delete(const std::string& name);

  // The users whose name and key are both set, and their replacement by
  // stored ones (pushed; the counters stay as they are).
  std::map<std::string, std::string> Stored();
  void Restore(std::map<std::string, std::string> users);

 private:
  // Hands the user list to the inbound; on success drops the counters of
  // users that left. A change the inbound refuses is undone by the caller,
  // so the list here stays what the inbound serves.
  Error PushLocked(bool update_traffic = true);

  std::mutex access_;
  std::map<std::string, std::string> users_;
  std::shared_ptr<adapter::ManagedSSMServer> server_;
  std::shared_ptr<TrafficManager> traffic_;
};

}  // namespace quorlane::ssmapi
