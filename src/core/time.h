// A point in time that, like Go's time.Time, can be the zero time
// (0001-01-01T00:00:00Z), which std::chrono's nanosecond system clock cannot
// represent. Only the instant is kept: formatting chooses UTC or local time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorl::core {

class Time {
 public:
  /// The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  /// Seconds since the Unix epoch plus nanoseconds (normalised to [0, 1e9)).
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now();

  bool IsZero() const { return secs_ == kZeroUnix && nanos_ == 0; }
  int64_t UnixSeconds() const { return secs_; }
  /// Nanoseconds within the second, 0..999999999.
  int32_t Nanosecond() const { return nanos_; }
  /// The instant on the system clock; saturates outside its range (years
  /// 1678..2262), so the zero time maps to the clock's minimum.
  std::chrono::system_clock::time_point ToSystem() const;

  /// Shifted by `d`.
  Time Add(std::chrono::nanoseconds d) const;
  /// this - other, saturating at the limits of nanoseconds like Go's Sub.
  std::chrono::nanoseconds Sub(const Time& other) const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t secs_ = kZeroUnix;
  int32_t nanos_ = 0;
};

/// Time elapsed since `t` (Go's time.Since).
std::chrono::nanoseconds Since(const Time& t);

/// RFC 3339 with whole seconds: "2024-05-01T13:04:05Z" when `utc`, else the
/// local offset ("+01:00"; "Z" when the offset is zero). The zero time is
/// always "0001-01-01T00:00:00Z". The text always parses back with
/// ParseRFC3339: an instant before 0000-01-01T00:00:00Z or after
/// 9999-12-31T23:59:59.999999999Z is written as that end of the range, and a
/// local date outside years 0000 to 9999 is written in UTC.
std::string FormatRFC3339(const Time& t, bool utc = false);
/// Go's RFC3339Nano: like FormatRFC3339 with the fraction of the second,
/// trailing zeros (and a bare ".") removed.
std::string FormatRFC3339Nano(const Time& t, bool utc = false);
/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; anything else
/// (lower-case t/z, missing zone, out-of-range fields) is an error
/// `parsing time "<s>" as RFC 3339`. A text whose instant lies outside years
/// 0000 to 9999 in UTC ("0000-01-01T00:00:00+00:01") is refused with that
/// error plus ": outside years 0000 to 9999 in UTC", so every parsed time
/// formats back to text that parses to the same instant.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace vorl::core

/// JSON: an RFC 3339 string with fraction, in UTC (zero time
/// "0001-01-01T00:00:00Z"); null reads as the zero time. A malformed string
/// throws json's type_error like any other mismatched value.
template <>
struct nlohmann::adl_serializer<vorl::core::Time> {
  template <class BasicJson>
  static void to_json(BasicJson& j, const vorl::core::Time& t) {
    j = vorl::core::FormatRFC3339Nano(t, true);
  }
  template <class BasicJson>
  static void from_json(const BasicJson& j, vorl::core::Time& t) {
    if (j.is_null()) {
      t = vorl::core::Time();
      return;
    }
    if (!j.is_string())
      throw nlohmann::detail::type_error::create(
          302, std::string("type must be string, but is ") + j.type_name(), &j);
    auto r = vorl::core::ParseRFC3339(j.template get_ref<const std::string&>());
    if (!r) throw nlohmann::detail::type_error::create(302, r.error().message(), &j);
    t = *r;
  }
};
