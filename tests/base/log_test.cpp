/*
 * Captures the logger's lines through a test sink to see which ones pass the threshold, then
 * checks how the level is read from the environment. Level, sink and variable outlive a test, so
 * each test puts back what it changed.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Log, TheThresholdKeepsTheLinesAtOrAboveItAndTheStartAndStopLinesAlways) {
  std::vector<std::string> lineas;
  SetLogSinkForTesting([](std::string_view l, void* v) { static_cast<std::vector<std::string>*>(v)->emplace_back(l); },
                       &lineas);
  FijarNivelDeLog(Nivel::kWarning);
  LogDebug("Procesando tabla origen: {}", "flespi_1");
  LogInfo("Conexión con la base {} restablecida tras {} s", "a", 3);
  LogAviso("Error parseando JSON en registro {}: {}", 7, "x");
  LogError("Error batch update: {}", "y");
  LogSiempre("Servicio detenido");
  // At this level the aviso is dropped while LogSiempre still passes, so the expected list holds
  // the version line and no Reintento.
  FijarNivelDeLog(Nivel::kError);
  LogAviso("Reintento");
  LogSiempre("flotad {}", "1.0");
  FijarNivelDeLog(Nivel::kDebug);
  LogDebug("Procesando tabla origen: {}", "flespi_2");
  // Detached before lineas goes out of scope, because the sink writes through a raw pointer to it.
  SetLogSinkForTesting(nullptr, nullptr);
  EXPECT_EQ(lineas, (std::vector<std::string>{"Error parseando JSON en registro 7: x", "Error batch update: y",
                                              "Servicio detenido", "flotad 1.0", "Procesando tabla origen: flespi_2"}));
}

TEST(Log, TheLevelSettingReadsItsFourWordsOnly) {
  const std::pair<const char*, std::optional<Nivel>> casos[] = {
      {"", Nivel::kDebug},       {"debug", Nivel::kDebug}, {"INFO", Nivel::kInfo}, {"Warning", Nivel::kWarning},
      {"error", Nivel::kError},  {"verbose", std::nullopt}, {"3", std::nullopt}};
  for (const auto& [valor, nivel] : casos) {
    setenv("FLOTAD_LOG_LEVEL", valor, 1);
    auto n = NivelDesdeEntorno();
    EXPECT_EQ(n ? std::optional<Nivel>(*n) : std::nullopt, nivel) << valor;
    if (!n) {
      // The error has to name the variable, so that whoever set it knows what to correct.
      EXPECT_NE(n.error().message().find("FLOTAD_LOG_LEVEL"), std::string::npos);
    }
  }
  unsetenv("FLOTAD_LOG_LEVEL");
  EXPECT_EQ(NivelDesdeEntorno().value(), Nivel::kDebug);
}

}  // namespace
}  // namespace base
