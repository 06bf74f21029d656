// A decoded option record of any registered component type. The type
// registries hand out fresh records of this form; the decoder fills them in
// place and each constructor recognises its own record type.
#pragma once

#include <memory>
#include <typeinfo>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct ListenOptions;

class AnyOptions {
 public:
  virtual ~AnyOptions() = default;
  virtual Error Decode(const json::Value& object, json::DecodeState& state) = 0;
  virtual Result<json::Value> Encode(json::EncodeState& state) const = 0;
  // A copy of the top-level record; nested lists and records are copied too.
  virtual std::shared_ptr<AnyOptions> Clone() const = 0;
  virtual const std::type_info& RecordType() const = 0;
  // The embedded listen group, when the record has one.
  virtual ListenOptions* ListenOptionsWrapper() = 0;

  template <typename T>
  T* As() {
    return RecordType() == typeid(T) ? static_cast<T*>(Raw()) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return const_cast<AnyOptions*>(this)->As<T>();
  }

 protected:
  virtual void* Raw() = 0;
};

template <typename T>
class TypedOptions final : public AnyOptions {
 public:
  TypedOptions() = default;
  explicit TypedOptions(T value) : value(std::move(value)) {}

  Error Decode(const json::Value& object, json::DecodeState& state) override {
    return json::Decode(object, value, state);
  }
  Result<json::Value> Encode(json::EncodeState& state) const override { return json::Encode(value, state); }
  std::shared_ptr<AnyOptions> Clone() const override { return std::make_shared<TypedOptions<T>>(value); }
  const std::type_info& RecordType() const override { return typeid(T); }
  ListenOptions* ListenOptionsWrapper() override {
    if constexpr (std::is_base_of_v<ListenOptions, T>)
      return &value;
    else
      return nullptr;
  }

  T value{};

 protected:
  void* Raw() override { return &value; }
};

template <typename T>
std::shared_ptr<AnyOptions> MakeOptions(T value = T{}) {
  return std::make_shared<TypedOptions<T>>(std::move(value));
}

// The record of types that take no keys at all.
struct StubOptions {
  template <class V>
  void Fields(V&) {}
};

}  // namespace quorlane::option
