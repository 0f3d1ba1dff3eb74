// The port argument of `vorl tunnel`: "<local>:<remote>" or one port for both.
#include "cmd/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorl::cmd {
namespace {

// One row of the table. A row with an empty err expects the pair local and remote; in the other
// rows both stay 0 and are not compared.
struct PortArgCase {
  std::string arg;
  int local = 0, remote = 0;
  std::string err;  // empty: success
};

TEST(ParsePortArg, Table) {
  // The text splits at the first colon, so "1:2:3" leaves "2:3" as the remote part. A lone number
  // that cannot be parsed is called just "port", but one that parses and is out of range is called
  // "local port". Cut to 32 bits, 4294967297 would become 1 and pass as valid, so that row fails
  // if the range check comes after a narrowing.
  const std::vector<PortArgCase> cases = {
      {"8080:3000", 8080, 3000, ""},
      {"3000", 3000, 3000, ""},
      {"65535", 65535, 65535, ""},
      {"0", 0, 0, "local port 0 out of range (1-65535)"},
      {"70000", 0, 0, "local port 70000 out of range (1-65535)"},
      {"8080:0", 0, 0, "remote port 0 out of range (1-65535)"},
      {"a:1", 0, 0, R"(invalid local port "a": strconv.Atoi: parsing "a": invalid syntax)"},
      {"1:b", 0, 0, R"(invalid remote port "b": strconv.Atoi: parsing "b": invalid syntax)"},
      {"1:2:3", 0, 0, R"(invalid remote port "2:3": strconv.Atoi: parsing "2:3": invalid syntax)"},
      {"abc", 0, 0, R"(invalid port "abc": strconv.Atoi: parsing "abc": invalid syntax)"},
      {"", 0, 0, R"(invalid port "": strconv.Atoi: parsing "": invalid syntax)"},
      {":80", 0, 0, R"(invalid local port "": strconv.Atoi: parsing "": invalid syntax)"},
      {"99999999999999999999", 0, 0,
       R"(invalid port "99999999999999999999": strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"-1", 0, 0, "local port -1 out of range (1-65535)"},
      // Beyond 32 bits: the message names the number as given.
      {"99999999999", 0, 0, "local port 99999999999 out of range (1-65535)"},
      {"80:4294967297", 0, 0, "remote port 4294967297 out of range (1-65535)"},
      {"-4294967296:80", 0, 0, "local port -4294967296 out of range (1-65535)"},
  };
  for (const auto& c : cases) {
    auto r = parsePortArg(c.arg);
    if (c.err.empty()) {
      // ASSERT stops before r-> reads a missing value; the streamed r.error() is evaluated only on
      // failure.
      ASSERT_TRUE(r) << c.arg << ": " << r.error().message();
      EXPECT_EQ(r->first, c.local) << c.arg;
      EXPECT_EQ(r->second, c.remote) << c.arg;
    } else {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().message(), c.err) << c.arg;
    }
  }
}

}  // namespace
}  // namespace vorl::cmd
