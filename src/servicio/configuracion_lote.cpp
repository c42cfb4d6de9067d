#include "servicio/configuracion_lote.hpp"

#include "db/memo.hpp"
#include "helper/eventos.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/derivacion.hpp"

namespace servicio {
namespace {

// Each round notes what the steps would read next and sends it: a message's
// event text is known only once its event number is, and a translated number
// only once the catalogue had none, so three rounds answer everything.
constexpr int kRondas = 4;

// Notes, for every message and device of the batch, the reads its steps make
// through the memo that it cannot answer yet.
void anotar(const PoolSlots& pools, const NombresDB& nombres, const std::vector<Dispositivo>& grouped) {
  for (const Dispositivo& disp : grouped) {
    procesadores::AnotarConfiguracionDeIntegracion(*pools.alertaDB, disp.ident);
    procesadores::AnotarConfiguracionDeControles(*pools.alertaDB, nombres.confDBSistema, disp.ident);
    for (const modelos::StagedRecord& rec : disp.recList) {
      auto numero = obtenerEventNumber(*pools.srcDB, rec);
      if (numero) (void)helper::GetEventDescription(*pools.alertaDB, disp.ident, *numero);
    }
  }
}

// Notes while in scope.
class Anotando {
 public:
  explicit Anotando(db::Memo& memo) : memo_(memo) { memo_.Anotar(true); }
  ~Anotando() { memo_.Anotar(false); }
  Anotando(const Anotando&) = delete;
  Anotando& operator=(const Anotando&) = delete;

 private:
  db::Memo& memo_;
};

}  // namespace

size_t anticiparConfiguracion(const PoolSlots& pools, const NombresDB& nombres,
                              const std::vector<Dispositivo>& grouped) {
  db::Memo* memo = db::Memo::Actual();
  if (memo == nullptr) return 0;
  size_t enviadas = 0;
  for (int ronda = 0; ronda < kRondas; ++ronda) {
    {
      Anotando a(*memo);
      anotar(pools, nombres, grouped);
    }
    if (!memo->HayPendientes()) break;
    enviadas += memo->Anticipar();
  }
  return enviadas;
}

}  // namespace servicio
