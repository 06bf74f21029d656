// The root pool in force for certificate verification, as the certificate
// store publishes it.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

#include "core/common/context.h"

namespace quorlane::adapter {

// What holds the root pool in force: the certificate store, registered in
// the context under this interface too.
class RootPoolSource {
 public:
  virtual ~RootPoolSource() = default;
  virtual std::shared_ptr<X509_STORE> Pool() const = 0;
};

// The root pool of the certificate store registered in the context; null
// when there is none, which means the system's roots.
std::shared_ptr<X509_STORE> RootPoolFromContext(const Context& ctx);

}  // namespace quorlane::adapter
