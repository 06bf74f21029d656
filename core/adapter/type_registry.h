// A type registry of one kind of component: each type name is bound to a
// factory of its empty option record and to its constructor. The same
// object serves the options role (for the decoder) and the creation role
// (for the managers).
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/option/options_registry.h"

namespace quorlane::adapter {

// `Kind` picks the options role; `Component` is what constructors make;
// `Args` are the creation arguments before the tag.
template <typename Kind, typename Component, typename... Args>
class TypeRegistry : public option::OptionsRegistry<Kind> {
 public:
  using ComponentPtr = std::shared_ptr<Component>;
  template <typename T>
  using TypedConstructor = std::function<Result<ComponentPtr>(Args..., const std::string& tag, T options)>;

  explicit TypeRegistry(const char* not_found_prefix) : not_found_prefix_(not_found_prefix) {}

  // Binds `name` to record type T and its constructor. A second binding of
  // one name is a programming error and aborts: one of the two types would
  // silently vanish.
  template <typename T>
  void Register(const std::string& name, TypedConstructor<T> constructor) {
    Factory factory = [] { return option::MakeOptions<T>(); };
    Constructor adapter = [name, constructor = std::move(constructor)](
                              Args... args, const std::string& tag,
                              const std::shared_ptr<option::AnyOptions>& options) -> Result<ComponentPtr> {
      T copy{};
      if (options) {
        // Records come from this registry's own factory, so another type
        // means a caller mixed up registries or type names.
        const T* typed = options->template As<T>();
        if (!typed)
          Abort(fmt::format("type registry: the options given for type \"{}\" are a record of another type", name));
        copy = *typed;
      }
      return constructor(args..., tag, std::move(copy));
    };
    std::lock_guard lock(mu_);
    if (!factories_.emplace(name, std::move(factory)).second)
      Abort(fmt::format("type registry: type \"{}\" is registered twice", name));
    constructors_.emplace(name, std::move(adapter));
  }

  // Binds `name` to record type T and a constructor that always fails
  // with `text`.
  template <typename T>
  void RegisterStub(const std::string& name, std::string text) {
    Register<T>(name, [text = std::move(text)](Args..., const std::string&, T) -> Result<ComponentPtr> {
      return Error::New(text);
    });
  }

  std::shared_ptr<option::AnyOptions> CreateOptions(std::string_view type) const override {
    std::lock_guard lock(mu_);
    auto it = factories_.find(type);
    return it == factories_.end() ? nullptr : it->second();
  }

  // Makes the component bound to `type`; the lock is held for the whole
  // constructor call, so constructors must not call back into this registry.
  Result<ComponentPtr> Create(Args... args, const std::string& tag, std::string_view type,
                              const std::shared_ptr<option::AnyOptions>& options) const {
    std::lock_guard lock(mu_);
    auto it = constructors_.find(type);
    if (it == constructors_.end()) return Error::New(fmt::format("{}{}", not_found_prefix_, type));
    return it->second(args..., tag, options);
  }

  bool Has(std::string_view type) const {
    std::lock_guard lock(mu_);
    return factories_.count(type) > 0;
  }

 private:
  [[noreturn]] static void Abort(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  using Factory = std::function<std::shared_ptr<option::AnyOptions>()>;
  using Constructor =
      std::function<Result<ComponentPtr>(Args..., const std::string&, const std::shared_ptr<option::AnyOptions>&)>;
  const char* not_found_prefix_;
  mutable std::mutex mu_;
  std::map<std::string, Factory, std::less<>> factories_;
  std::map<std::string, Constructor, std::less<>> constructors_;
};

}  // namespace quorlane::adapter
