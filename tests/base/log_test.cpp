#include "base/log.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Log, EveryLineHasItsLevelAndTheThresholdKeepsTheRest) {
  struct Caso {
    std::string_view formato;
    Nivel nivel;
  };
  const Caso casos[] = {
      {"Procesando tabla origen: {}", Nivel::kDebug},
      {"ProcesarAlertas: dispID={}, evento={}", Nivel::kDebug},
      {"No se encontró empresa integradora para {}: {}", Nivel::kDebug},
      {"Integración guardada para {}", Nivel::kDebug},
      {"flotad {}: tabla {}; origen {}, destino {}, alerta {}; métricas {}, detalladas {}", Nivel::kInfo},
      {"Servicio detenido", Nivel::kInfo},
      {"Error parseando JSON en registro {}: {}", Nivel::kWarning},
      {"Reintento srcDB en 5s: {}", Nivel::kWarning},
      {"Error batch update: {}", Nivel::kError},
      {"Error conectando a BD origen: {} - reintentando en 5s", Nivel::kError},
      {"No se pudo crear la tabla destino {}: {}", Nivel::kError},
      {"{}", Nivel::kError},
  };
  for (const Caso& c : casos) EXPECT_EQ(NivelDe(c.formato), c.nivel) << c.formato;

  std::vector<std::string> lineas;
  SetLogSinkForTesting([](std::string_view l, void* v) { static_cast<std::vector<std::string>*>(v)->emplace_back(l); },
                       &lineas);
  FijarNivelDeLog(Nivel::kWarning);
  Log("Procesando tabla origen: {}", "flespi_1");
  Log("Servicio detenido");
  Log("Error parseando JSON en registro {}: {}", 7, "x");
  Log("Error batch update: {}", "y");
  FijarNivelDeLog(Nivel::kDebug);
  Log("Procesando tabla origen: {}", "flespi_2");
  SetLogSinkForTesting(nullptr, nullptr);
  EXPECT_EQ(lineas, (std::vector<std::string>{"Error parseando JSON en registro 7: x", "Error batch update: y",
                                              "Procesando tabla origen: flespi_2"}));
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
      EXPECT_NE(n.error().message().find("FLOTAD_LOG_LEVEL"), std::string::npos);
    }
  }
  unsetenv("FLOTAD_LOG_LEVEL");
  EXPECT_EQ(NivelDesdeEntorno().value(), Nivel::kDebug);
}

}  // namespace
}  // namespace base
