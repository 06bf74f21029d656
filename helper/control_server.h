// The "tamrik.TamrikControl" service: how the desktop application changes
// what the helper stores and does.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

namespace corvane {

class Service;

std::unique_ptr<grpc::Service> NewControlServer(Service* svc);

}  // namespace corvane
