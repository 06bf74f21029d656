/*
 * Serves as factory and logger in one object: Logger and NewLogger return the factory itself, and
 * its Wants answers false, so a caller that asks first can skip building the message.
 */
#include <memory>

#include "core/log/factory.h"

namespace quorlane::log {
namespace {

class NopFactory final : public ObservableFactory,
                         public ContextLogger,
                         public std::enable_shared_from_this<NopFactory> {
 public:
  quorlane::Error Start() override { return {}; }
  quorlane::Error Close() override { return {}; }
  log::Level Level() const override { return kLevelTrace; }
  void SetLevel(log::Level) override {}
  ContextLoggerPtr Logger() override { return shared_from_this(); }
  ContextLoggerPtr NewLogger(std::string) override { return shared_from_this(); }
  Result<EntrySubscription> Subscribe() override { return quorlane::Error::New("invalid argument"); }
  void UnSubscribe(const EntrySubscription&) override {}

  bool Wants(log::Level) const override { return false; }
  void Log(const Context&, log::Level, std::string_view) override {}
};

}  // namespace

// Has to be made as a shared pointer, since the loggers are got through shared_from_this.
FactoryPtr NewNOPFactory() { return std::make_shared<NopFactory>(); }

}  // namespace quorlane::log
