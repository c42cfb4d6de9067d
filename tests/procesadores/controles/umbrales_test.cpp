/*
 * Checks the control rules that need no stored history: text is parsed into limits, compared with
 * a reported value, and the outcome is read from the verdict's dispara flag. Limits and raw
 * reports arrive as text, so the tables mix boundary values with malformed input, which has to
 * leave a check quiet and not turn into a limit of 0. The last test covers the weekday letters and
 * the read-until comparison, both run with the process pinned to UTC.
 */
#include "procesadores/controles/umbrales.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/driver.hpp"

namespace procesadores {
namespace {

TEST(Conversion, DecimalNumbers) {
  struct Case { const char* in; bool ok; double want; };
  // The whole text must be a plain decimal number, with no blanks, units, hex or named values. The
  // two ends of the range differ: 1e-400 underflows to an accepted 0, while 1e400 overflows and is
  // rejected.
  const Case kCases[] = {
      {"80", true, 80},      {"-20", true, -20},     {"+8.01", true, 8.01}, {"10.", true, 10},
      {".5", true, 0.5},     {"1e3", true, 1000},    {"2.5E-1", true, 0.25}, {"1e-400", true, 0},
      {"", false, 0},        {" 80", false, 0},      {"80 ", false, 0},     {"80 km/h", false, 0},
      {"1e400", false, 0},   {"0x10", false, 0},     {"inf", false, 0},     {"-Infinity", false, 0},
      {"nan", false, 0},     {".", false, 0},        {"1e", false, 0},      {"--1", false, 0},
      {"1,5", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = ParseDecimal(c.in);
    // Must be an ASSERT: the next step dereferences the optional, which is not allowed when
    // parsing gave nothing.
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
    // Here a rejected text and a genuine "0" give the same result, so callers that must tell them
    // apart need ParseDecimal.
    EXPECT_EQ(DecimalOCero(c.in), c.ok ? c.want : 0);
  }
}

TEST(Umbrales, VelocidadMaxima) {
  struct Case { double v; const char* max; bool fires; };
  // The limit itself is still allowed: 80 against "80" is quiet, 80.5 fires. A limit that does not
  // parse disables the check, even at 200.
  const Case kCases[] = {{80, "80", false}, {80.5, "80", true}, {200, "80 km/h", false},
                         {200, " 80", false}, {200, "", false}, {-1, "-2", true}};
  for (const Case& c : kCases) {
    EXPECT_EQ(verificarVelocidadMaxima(c.v, c.max).dispara, c.fires) << c.v << " vs '" << c.max << "'";
  }
}

TEST(Umbrales, PorcentajeBateria) {
  struct Case { const char* completo; const char* umbral; bool fires; };
  // The level must be a JSON number under the literal key "battery.level", not a nested object,
  // and must be below the threshold. The threshold has to be a whole number: 15 against "20.5"
  // stays quiet although it is lower. Levels far outside the integer range keep their sign, so
  // -1e30 fires and 1e30 does not.
  const Case kCases[] = {
      {R"({"battery.level":19.9})", "20", true},
      {R"({"battery.level":20})", "20", false},
      {R"({"battery.level":20.7})", "20", false},
      {R"({"battery.level":-0.5})", "0", false},  // truncates to 0
      {R"({"battery.level":1e30})", "20", false},
      {R"({"battery.level":-1e30})", "20", true},
      {R"({"battery.level":"15"})", "20", false},
      {R"({"battery.level":15})", "20.5", false},
      {R"({"battery.level":15})", " 20", false},
      {R"({"battery.level":15})", "", false},
      {R"({"battery":{"level":15}})", "20", false},
      {R"({"other":15})", "20", false},
      {"not json", "20", false},
      {"", "20", false},
      {R"({"battery.level":90,"battery.level":10})", "20", true},  // the later member wins
      {R"({"battery.level":5,"x":18446744073709551616})", "20", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(verificarPorcentajeBateria(c.completo, c.umbral).dispara, c.fires)
        << c.completo << " vs '" << c.umbral << "'";
  }
}

TEST(Umbrales, SensorTemperatura) {
  struct Case { const char* completo; const char* min; const char* max; bool fires; };
  // Both bounds are inclusive, so 8 is quiet and 8.01 fires. Numeric strings count as readings,
  // unlike in the battery check, but booleans do not. If either bound is empty or malformed, the
  // check is off, even for 50 degrees.
  const Case kCases[] = {
      {R"({"rus.val2":-25.5})", "-20", "8", true},
      {R"({"rus.val2":8})", "-20", "8", false},
      {R"({"rus.val2":8.01})", "-20", "8", true},
      {R"({"rus.val2":"4.2"})", "-20", "8", false},
      {R"({"rus.val2":"40"})", "-20", "8", true},
      {R"({"rus.val2":"abc"})", "-20", "8", false},
      {R"({"rus.val2":true})", "-20", "8", false},
      {R"({"rus.val2":7})", "10", "5", true},  // minimum above maximum: always
      {R"({"rus.val2":50})", "", "8", false},
      {R"({"rus.val2":50})", "-20", "", false},
      {R"({"rus.val2":50})", "-20", "8x", false},
      {R"({"other":50})", "-20", "8", false},
      {"[]", "-20", "8", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(verificarSensorTemperatura(c.completo, c.min, c.max).dispara, c.fires)
        << c.completo << " [" << c.min << ", " << c.max << "]";
  }
}

TEST(Umbrales, EventoSistema) {
  struct Case { const char* evento; const char* nombre; bool fires; };
  // Both sides are trimmed, including Unicode spaces such as U+00A0 and U+3000, and then compared
  // as exact text: case matters, inner blanks stay, and "012" is not the number 12.
  const Case kCases[] = {
      {" 12 ", "12", true},        {"12", "012", false},  {"A", "a", false},
      {"", "12", false},           {"12", "", false},     {"   ", "  ", true},
      {"\t12\n", "12\r", true},    {"\u00a012\u3000", "12", true},  {"1 2", "12", false},
      {"12\u200b", "12", false},  // a zero-width space is not white space
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(verificarEventoSistema(c.evento, c.nombre).dispara, c.fires)
        << "'" << c.evento << "' vs '" << c.nombre << "'";
  }
}

TEST(Driver, WeekdayLettersAndReadTest) {
  // TZ belongs to the whole process and tzset makes the C library reread it. With UTC, local time
  // equals the instant built below, so 13:45:00 is the same on either clock.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // 2024-05-01 was a Wednesday.
  base::Fecha miercoles = sys_days(2024y / May / 1) + 13h + 45min;
  // The list starts at Wednesday because the base day is one; i = 4 lands on Sunday, "d".
  const char* letras[] = {"x", "j", "v", "s", "d", "l", "m"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(obtenerDiaSemana(miercoles + days(i)), letras[i]);

  struct Case { std::optional<std::string> hasta; bool leer; };
  // True needs a time strictly after the given instant: 13:45:01 passes, 13:45:00 does not.
  // Impossible dates, a "T" separator, fractions and one-digit hours count like NULL.
  const Case kCases[] = {
      {"2099-01-01 00:00:00", true},   {"2024-05-01 13:45:01", true},
      {"2024-05-01 13:45:00", false},  {"2020-01-01 00:00:00", false},
      {"2099-01-01T00:00:00", false},  {"2099-01-01 00:00:00.5", false},
      {"2099-01-01 0:00:00", false},   {"2099-02-30 00:00:00", false},
      {"2099-01-01 24:00:00", false},  {"0000-00-00 00:00:00", false},
      {"", false},                     {std::nullopt, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(leidoHasta(c.hasta, miercoles), c.leer) << c.hasta.value_or("NULL");
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace procesadores
