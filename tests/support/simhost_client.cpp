/*
 * Puts a generated `ssh` wrapper first in PATH and connects a client through it, with start-up
 * failures recorded on the running test, so a caller checks the client or host pointer before use.
 */
#include "support/simhost_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ssh/quote.h"

namespace vorl::simhost {

HostClient::HostClient(const Host& host, const std::string& user) {
  std::string prefix;
  for (const auto& a : host.InClient({})) prefix += ssh::ShellQuote(a) + " ";
  // Names /usr/bin/ssh in full because a plain `ssh` would find this wrapper again through PATH;
  // "$@" passes the arguments on unsplit.
  const std::string script = "#!/bin/sh\nexec " + prefix +
                             "/usr/bin/ssh -o IdentityFile=" + ssh::ShellQuote(host.clientKey()) +
                             " -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no"
                             " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \"$@\"\n";
  sshtest::WriteText(bin_.file("ssh"), script, 0755);
  const char* path = std::getenv("PATH");
  home_.Set("PATH", bin_.path() + ":" + (path ? path : "/usr/bin:/bin"));
  auto c = ssh::Client::Connect(host.address(), host.port(), user);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (c) client_.emplace(std::move(*c));
}

HostClient::~HostClient() {
  // Runs before the members are destroyed, so the wrapper and the changed PATH still exist during
  // the close.
  if (client_) (void)client_->Close();
}

std::unique_ptr<Host> StartHost(const Options& opts) {
  auto h = Host::Start(opts);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  return h ? std::move(*h) : nullptr;
}

// A failed ASSERT returns from this function only; the calling test carries on.
void MustExec(const Host& h, const std::string& cmd) {
  auto r = h.Exec(cmd);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exitCode, 0) << cmd << ": " << r->err;
}

}  // namespace vorl::simhost
