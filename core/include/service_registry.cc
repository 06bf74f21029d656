/*
 * Builds the table of service type names, with factories for "ssm-api" and "oom-killer" and a
 * message for each of the others. Every call returns a fresh registry.
 */
#include "core/include/registry.h"

#include "core/include/pending.h"
#include "core/include/records.h"
#include "core/service/oomkiller/service.h"
#include "core/service/ssmapi/service.h"

namespace quorlane::include {

std::shared_ptr<adapter::ServiceRegistry> ServiceRegistry() {
  auto r = std::make_shared<adapter::ServiceRegistry>();
  using namespace option;
  r->RegisterStub<ResolvedServiceOptions>("resolved", "resolved service is only supported on Linux");
  r->Register<SSMAPIServiceOptions>("ssm-api", ssmapi::NewService);
  r->RegisterStub<DERPServiceOptions>("derp", "DERP is not included in this build, rebuild with -tags with_tailscale");
  r->RegisterStub<CCMServiceOptions>("ccm", "CCM is not included in this build, rebuild with -tags with_CCM");
  r->RegisterStub<OCMServiceOptions>("ocm", "OCM is not included in this build, rebuild with -tags with_ocm");
  // The lambda gives Register a callable with exactly these four parameters. The logger and
  // options arrive by value, so they can be moved on into NewService.
  r->Register<OOMKillerServiceOptions>(
      "oom-killer", [](const Context& ctx, adapter::LoggerPtr logger, const std::string& tag,
                       OOMKillerServiceOptions options) {
        return oomkiller::NewService(ctx, std::move(logger), tag, std::move(options));
      });
  return r;
}

}  // namespace quorlane::include
