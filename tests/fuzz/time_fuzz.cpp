// Times arrive as text from servers and files. Properties, for any text that
// parses: formatting it (UTC and local, with and without the fraction, in
// zones far east and far west) gives text that parses to the same instant,
// and JSON carries it both ways. For any instant made from numbers, the text
// written parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/gofmt.h"
#include "core/time.h"
#include "fuzz_support.h"

namespace {

using vorl::core::FormatRFC3339;
using vorl::core::FormatRFC3339Nano;
using vorl::core::ParseRFC3339;
using vorl::core::Quote;
using vorl::core::Time;
using vorl::fuzz::Fail;

constexpr const char* kZones[] = {"UTC0", "<+1359>-13:59", "<-1359>13:59"};

void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

void formatsBack(const Time& t, bool sameNanos, std::string_view from) {
  for (const char* zone : kZones) {
    setZone(zone);
    for (bool utc : {true, false}) {
      for (bool nano : {true, false}) {
        std::string text = nano ? FormatRFC3339Nano(t, utc) : FormatRFC3339(t, utc);
        auto back = ParseRFC3339(text);
        if (!back) Fail("{} formatted in {} as {}, which does not parse", Quote(from), zone, Quote(text));
        if (sameNanos &&
            (back->UnixSeconds() != t.UnixSeconds() || (nano && back->Nanosecond() != t.Nanosecond())))
          Fail("{} formatted in {} as {}, which parses to another instant", Quote(from), zone, Quote(text));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = ParseRFC3339(text)) {
    formatsBack(*t, true, text);
    nlohmann::json j = *t;
    auto back = nlohmann::json::parse(j.dump()).get<Time>();
    if (back != *t) Fail("{} changed through JSON: {}", Quote(text), j.dump());
  } else if (size >= 12) {
    // Any instant at all, e.g. from a file's time stamp: what is written
    // still parses (the far ends are written as the nearest year text holds).
    int64_t secs;
    int32_t nanos;
    std::memcpy(&secs, data, sizeof secs);
    std::memcpy(&nanos, data + 8, sizeof nanos);
    Time t = Time::FromUnix(secs / 4, nanos);  // a quarter: FromUnix adds the nanoseconds' carry
    bool inRange = t.UnixSeconds() >= -62167219200 && t.UnixSeconds() <= 253402300799;
    formatsBack(t, inRange, "<numbers>");
  }
  return 0;
}
