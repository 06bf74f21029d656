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
