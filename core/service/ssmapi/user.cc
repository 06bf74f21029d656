/*
 * Keeps a map from user name to key and hands the inbound the complete list after each change, so
 * a deleted user is simply absent from the next push. The public methods hold access_ through the
 * push, which keeps concurrent changes from reaching the server out of order. Add, Update and
 * Delete change the map first and put it back if the server reports an error.
 */
#include "core/service/ssmapi/user.h"

namespace quorlane::ssmapi {

std::vector<UserObject> UserManager::List() {
  std::lock_guard lock(access_);
  std::vector<UserObject> out;
  out.reserve(users_.size());
  for (const auto& [name, key] : users_) out.push_back({name, key, {}});
  return out;
}

Error UserManager::Add(const std::string& name, const std::string& key) {
  std::lock_guard lock(access_);
  if (users_.count(name)) return Error::New("user " + name + " already exists");
  users_.emplace(name, key);
  Error err = PushLocked();
  if (err) users_.erase(name);
  return err;
}

std::optional<std::string> UserManager::Get(const std::string& name) {
  std::lock_guard lock(access_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

Error UserManager::Update(const std::string& name, const std::string& key) {
  std::lock_guard lock(access_);
  auto before = users_;
  // An unknown name is added here; after a push error it is gone again, because the whole earlier
  // map is put back.
  users_[name] = key;
  Error err = PushLocked();
  if (err) users_ = std::move(before);
  return err;
}

Error UserManager::Delete(const std::string& name) {
  std::lock_guard lock(access_);
  auto before = users_;
  users_.erase(name);
  Error err = PushLocked();
  if (err) users_ = std::move(before);
  return err;
}

std::map<std::string, std::string> UserManager::Stored() {
  std::lock_guard lock(access_);
  std::map<std::string, std::string> out;
  for (const auto& [name, key] : users_)
    if (!name.empty() && !key.empty()) out.emplace(name, key);
  return out;
}

void UserManager::Restore(std::map<std::string, std::string> users) {
  std::lock_guard lock(access_);
  users_ = std::move(users);
  (void)PushLocked(false);
}

// Expects access_ to be held. Entry i of names and of keys belongs to the same user. The counters
// are touched only after the server accepts, so a refused removal loses no figures.
Error UserManager::PushLocked(bool update_traffic) {
  std::vector<std::string> names, keys;
  names.reserve(users_.size());
  keys.reserve(users_.size());
  for (const auto& [name, key] : users_) {
    names.push_back(name);
    keys.push_back(key);
  }
  if (Error err = server_->UpdateUsers(names, keys)) return err;
  if (update_traffic) traffic_->UpdateUsers(names);
  return {};
}

}  // namespace quorlane::ssmapi
