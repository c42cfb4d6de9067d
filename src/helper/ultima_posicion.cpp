#include "helper/ultima_posicion.hpp"

#include <string>

namespace helper {
namespace {

// The columns written after Reporte_IdDisp, Reporte_FechaGPS and
// Reporte_FechaServidor, in parameter order; the first four only with a
// position.
constexpr const char* kColumnas[] = {
    "Reporte_Velocidad", "Reporte_Rumbo",   "Reporte_Latitud",   "Reporte_Longitud",
    "Reporte_Evento",    "Reporte_EventoDescripcion", "Reporte_Entradas", "Reporte_Edad",
    "Reporte_Completo",  "Reporte_Puerto",  "Reporte_PC",        "Reporte_NroMensaje",
    "Reporte_Ignicion",  "Reporte_Direccion", "Reporte_Mileage"};
constexpr size_t kSoloConPosicion = 4;

struct Sentencias {
  std::string update, insert, upsert;
};

Sentencias Armar(bool conPosicion) {
  Sentencias s;
  std::string columnas, marcas, asignaciones, valores;
  for (size_t i = conPosicion ? 0 : kSoloConPosicion; i < std::size(kColumnas); ++i) {
    const std::string c = kColumnas[i];
    columnas += ", " + c;
    marcas += ", ?";
    asignaciones += ", " + c + " = ?";
    valores += ", " + c + " = VALUES(" + c + ")";
  }
  s.update = "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW()" + asignaciones +
             " WHERE Reporte_IdDisp = ?";
  s.insert = "INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor" + columnas +
             " ) VALUES (?, ?, NOW()" + marcas + ")";
  s.upsert = s.insert + " ON DUPLICATE KEY UPDATE Reporte_FechaGPS = VALUES(Reporte_FechaGPS), " +
             "Reporte_FechaServidor = NOW()" + valores;
  return s;
}

}  // namespace

base::Status PutUltimaPosicion(db::Pool& db, const modelos::Reporte& r, bool upsert) {
  static const Sentencias conPosicion = Armar(true), sinPosicion = Armar(false);
  const Sentencias& s = r.conPosicion ? conPosicion : sinPosicion;
  const modelos::FlespiData& d = r.data();
  const std::string_view idDisp = d.Ident, vacio;
  // Parameters after the device and the time: the position's four first.
  const db::Param valores[] = {d.PositionSpeed,
                               d.PositionDirection,
                               d.PositionLatitude,
                               d.PositionLongitude,
                               std::string_view(r.eventNumber),
                               std::string_view(r.eventDescription),
                               d.Din,
                               r.edadHoras,
                               std::string_view(r.staged.RawJSON),
                               std::string_view(d.Peer),
                               vacio,  // Reporte_PC
                               d.RecordSeqnum,
                               std::string_view(r.ignicion),
                               vacio,  // Reporte_Direccion
                               r.mileage};
  const std::span<const db::Param> campos(valores + (r.conPosicion ? 0 : kSoloConPosicion),
                                          std::end(valores));
  const db::Time fecha = r.fechaGPS;

  bool existe = false;
  if (!upsert) {
    auto probe = db.QueryRowCausal("SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1", {idDisp});
    existe = probe && (*probe)[0].Int(0).value_or(0) == 1;
  }
  std::vector<db::Param> params;
  params.reserve(campos.size() + 2);
  if (existe) {
    params.emplace_back(fecha);
    params.insert(params.end(), campos.begin(), campos.end());
    params.emplace_back(idDisp);
  } else {
    params.emplace_back(idDisp);
    params.emplace_back(fecha);
    params.insert(params.end(), campos.begin(), campos.end());
  }
  auto w = db.Exec(existe ? s.update : upsert ? s.upsert : s.insert, std::span<const db::Param>(params));
  if (!w) return tl::unexpected(w.error());
  return {};
}

base::Result<bool> ClavePorDispositivo(db::Pool& db) {
  // Per unique index: whether it is Reporte_IdDisp alone; and whether a
  // column takes automatic values (an upsert that updates still uses one up).
  auto rows = db.QueryRow(
      "SELECT (SELECT COUNT(*) FROM (SELECT COUNT(*) = 1 AND MAX(COLUMN_NAME) = 'Reporte_IdDisp' AS solo FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'ultima_posicion' AND "
      "NON_UNIQUE = 0 GROUP BY INDEX_NAME) AS u WHERE u.solo), "
      "(SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'ultima_posicion' AND NON_UNIQUE = 0), "
      "(SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'ultima_posicion' AND EXTRA LIKE '%auto_increment%')");
  if (!rows) return tl::unexpected(rows.error());
  const int64_t porDispositivo = (*rows)[0].Int(0).value_or(0), unicas = (*rows)[0].Int(1).value_or(0),
                automaticas = (*rows)[0].Int(2).value_or(1);
  return porDispositivo > 0 && unicas == porDispositivo && automaticas == 0;
}

}  // namespace helper
