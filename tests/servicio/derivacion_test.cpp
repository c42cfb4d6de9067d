/*
 * Pins the values derived from a message before it is stored or forwarded, such as its age,
 * ignition text, GPS time and coordinate texts, and the strict integer parser. No database is
 * needed; the time test changes the time zone of the whole process and unsets it at the end.
 */
#include "servicio/derivacion.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/strconv.hpp"

namespace servicio {
namespace {

// A message time of zero or below gives age 0. Otherwise the age is the difference in hours, and a
// time 1800 seconds ahead stays negative, at -0.5.
TEST(Derivacion, EdadHoras) {
  EXPECT_EQ(calcularEdadHoras(0, 1734567890), 0);
  EXPECT_EQ(calcularEdadHoras(-5, 1734567890), 0);
  EXPECT_EQ(calcularEdadHoras(1734567890 - 7200, 1734567890), 2);
  EXPECT_EQ(calcularEdadHoras(1734567890 + 1800, 1734567890), -0.5);
}

TEST(Derivacion, IgnicionOnlyForTheBooleanTrue) {
  struct Case { const char* json; const char* want; };
  const Case kCases[] = {
      {R"({"engine.ignition.status":true})", "SI"}, {R"({"engine.ignition.status":false})", "NO"},
      {R"({"engine.ignition.status":1})", "NO"},    {R"({"engine.ignition.status":"true"})", "NO"},
      {R"({"engine.ignition.status":null})", "NO"}, {R"({})", "NO"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(calcularIgnicion(modelos::DecodeFlespiData(c.json).value()), c.want) << c.json;
  }
}

TEST(Derivacion, FechaGpsIsThreeHoursBehindAndRendersInLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatFechaLocal(calcularFechaGPS(0)), "1969-12-31 21:00:00");
  EXPECT_EQ(FormatFechaLocal(calcularFechaGPS(1734567890)), "2024-12-18 21:24:50");
  EXPECT_EQ(db::FormatUtc(calcularFechaGPS(1734567890)), "2024-12-18 21:24:50");
  // The report time is already three hours behind, so local rendering takes off three more and
  // gives 18:24:50, while FormatUtc ignores the zone.
  setenv("TZ", "<-03>3", 1);  // three hours behind UTC, no zone database needed
  tzset();
  EXPECT_EQ(FormatFechaLocal(calcularFechaGPS(1734567890)), "2024-12-18 18:24:50");
  EXPECT_EQ(db::FormatUtc(calcularFechaGPS(1734567890)), "2024-12-18 21:24:50");
  unsetenv("TZ");
  tzset();
  // A garbage timestamp must not overflow the time type.
  EXPECT_NO_FATAL_FAILURE(FormatFechaLocal(calcularFechaGPS(INT64_MAX)));
}

TEST(Derivacion, SixDecimalTexts) {
  EXPECT_EQ(FormatSeisDecimales(-34.5), "-34.500000");
  EXPECT_EQ(FormatSeisDecimales(-58.3815916), "-58.381592");
  EXPECT_EQ(FormatSeisDecimales(-0.0), "-0.000000");
  EXPECT_EQ(FormatSeisDecimales(0), "0.000000");
}

// The whole text must be a decimal number that fits 64 bits: leading zeros and one sign pass,
// while spaces, trailing letters and overflow fail.
TEST(Strconv, ParseInt64) {
  struct Case { const char* in; bool ok; int64_t want; };
  const Case kCases[] = {
      {"7", true, 7},    {"007", true, 7},   {"+7", true, 7},  {"-7", true, -7}, {"00", true, 0},
      {"", false, 0},    {" 7", false, 0},   {"7a", false, 0}, {"+", false, 0},  {"--7", false, 0},
      {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},       {"99999999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    auto r = base::ParseInt64(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << '"' << c.in << '"';
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(base::ParseInt64("7a").error().message(), "parsing \"7a\": invalid syntax");
}

}  // namespace
}  // namespace servicio
