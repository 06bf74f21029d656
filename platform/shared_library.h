// A system library opened on first use instead of at process start.
//
// The helper links only what every run needs; libraries that serve one
// facility (GSettings, nftables) are opened when that facility is first
// used, so a run that never uses them does not pay for loading and
// relocating them and their dependencies.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

namespace corvane::platform {

class SharedLibrary {
 public:
  // Opens the first of `sonames` that loads.
  explicit SharedLibrary(std::initializer_list<const char*> sonames) {
    for (const char* name : sonames) {
      handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle_) return;
      const char* why = dlerror();
      error_ = why ? why : name;
    }
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Never closed: its functions may be in use by other threads until exit.

  // Sets `fn` to the function `name`; false (and the reason kept) when the
  // library or the function is missing.
  template <typename F>
  bool Bind(F*& fn, const char* name) {
    fn = handle_ ? reinterpret_cast<F*>(dlsym(handle_, name)) : nullptr;
    if (!fn && handle_ && error_.empty()) error_ = std::string("missing function ") + name;
    return fn != nullptr;
  }

  // What stopped the library or one of its functions from loading.
  const std::string& Why() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace corvane::platform

// The functions a caller takes from one library, as a table of pointers
// typed from their declarations. LIST(X) names each function as X(name).
//
//   CORVANE_LIBRARY_TABLE(Zip, ZIP_FUNCTIONS)
//       struct Zip { decltype(::zip_open)* zip_open = nullptr; ... };
//   CORVANE_LIBRARY_LOADER(Zip, LoadZip, ZIP_FUNCTIONS, "libzip.so.4")
//       const Zip* LoadZip(std::string* why): the table, bound once from
//       the first of the names that loads; null, with the reason in `why`
//       when given, while the library or one of its functions is missing.
#define CORVANE_LIBRARY_MEMBER(name) decltype(::name)* name = nullptr;
#define CORVANE_LIBRARY_BIND(name) ok = library.Bind(bound.name, #name) && ok;
#define CORVANE_LIBRARY_TABLE(Type, LIST) \
  struct Type {                           \
    LIST(CORVANE_LIBRARY_MEMBER)          \
  };
#define CORVANE_LIBRARY_LOADER(Type, Load, LIST, ...)                  \
  const Type* Load(std::string* why) {                                 \
    static ::corvane::platform::SharedLibrary library({__VA_ARGS__}); \
    static const Type* table = [] {                                    \
      static Type bound;                                               \
      bool ok = true;                                                  \
      LIST(CORVANE_LIBRARY_BIND)                                       \
      return ok ? &bound : nullptr;                                    \
    }();                                                               \
    if (!table && why) *why = library.Why();                           \
    return table;                                                      \
  }
