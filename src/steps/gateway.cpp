#include "steps/gateway.h"

#include "remote/run_step.h"

namespace vorl::steps {

GatewayChecks CheckGateway(const core::Context& ctx, const ssh::RemoteRunner& r) {
  GatewayChecks c;
  // The space after the port keeps :22000 and the like from matching.
  c.Listening = remote::CheckSudo(ctx, r, "ss -tlnp | grep -q ':2200 '");
  c.AuthWorks = remote::CheckSudo(ctx, r, "/usr/local/lib/vorl/vorl-auth vorl | grep -q .");
  c.KeyCache = remote::CheckSudo(ctx, r, "test -s /home/vorl/.cache/vorl/admin-keys-cache");
  return c;
}

}  // namespace vorl::steps
