// modelos/flespi_data.hpp: the flespi message record, its decoding from a
// staging row's JSON and its own exact JSON encoding (which other parts store
// verbatim as the report's complete text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "modelos/json.hpp"

namespace modelos {

// A decoded message: 33 fields, each named by a flespi JSON key (in comments).
// A plain value; a field the message does not supply keeps its zero value.
struct FlespiData {
  int64_t Din = 0;                             // din
  int64_t Dout = 0;                            // dout
  std::string Peer;                            // peer
  std::string Ident;                           // ident
  int64_t GsmLac = 0;                          // gsm.lac
  int64_t GsmMcc = 0;                          // gsm.mcc
  int64_t GsmMnc = 0;                          // gsm.mnc
  int64_t Timestamp = 0;                       // timestamp
  int64_t ChannelID = 0;                       // channel.id
  int64_t GsmCellID = 0;                       // gsm.cellid
  int64_t ProtocolID = 0;                      // protocol.id
  std::string ReportCode;                      // report.code
  double PositionHdop = 0;                     // position.hdop
  int64_t RecordSeqnum = 0;                    // record.seqnum
  int64_t ReportReason = 0;                    // report.reason
  double TimestampKey = 0;                     // timestamp.key
  std::string VehicleState;                    // vehicle.state
  double PositionSpeed = 0;                    // position.speed
  bool MovementStatus = false;                 // movement.status
  double VehicleMileage = 0;                   // vehicle.mileage
  std::string DeviceSelfName;                  // device.self.name
  std::string ProtocolVersion;                 // protocol.version
  double ServerTimestamp = 0;                  // server.timestamp
  double PositionAltitude = 0;                 // position.altitude
  double PositionLatitude = 0;                 // position.latitude
  double PositionDirection = 0;                // position.direction
  double PositionLongitude = 0;                // position.longitude
  int64_t PositionTimestamp = 0;               // position.timestamp, seconds since the epoch
  int64_t BackupBatteryLevel = 0;              // backup.battery.level
  std::optional<JsonValue> EngineIgnitionStatus;  // engine.ignition.status, any value; absent
  bool MessageBufferedStatus = false;          // message.buffered.status
  double ExternalPowerSourceVoltage = 0;       // external.powersource.voltage
  std::string OnewireSensorTemperature1;       // onewire_sensor_temperature_1

  // Whether the message held a non-null value under these keys. Not part of
  // the encoding: a field the message lacked still encodes as its zero value.
  bool TieneTimestamp = false;
  bool TieneServerTimestamp = false;
  bool TienePositionTimestamp = false;
  bool TieneLatitud = false;
  bool TieneLongitud = false;

  // A position is both coordinates; a present 0 is a position.
  bool TienePosicion() const { return TieneLatitud && TieneLongitud; }

  // Equal in the 33 fields, the ones the encoding holds.
  bool operator==(const FlespiData&) const;
};

// The key whose value dates a report.
enum class ClaveFecha { kPositionTimestamp, kTimestamp, kServerTimestamp, kNinguna };

// The report's time in whole seconds since the epoch (fractions truncated) and
// the key it came from: position.timestamp when the message has one (a
// buffered message keeps its position time), else the message time
// `timestamp`, else `server.timestamp`; a message with none of them has time 0.
struct TiempoMensaje {
  int64_t segundos = 0;
  ClaveFecha clave = ClaveFecha::kNinguna;
};
TiempoMensaje TiempoDelMensaje(const FlespiData& d);

// The flespi key's name ("position.timestamp", ...), or "ninguna".
std::string_view NombreClaveFecha(ClaveFecha c);

// One staging row as the worker carries it.
struct StagedRecord {
  int64_t RecordID = 0;  // the row's id
  FlespiData Data;
  std::string RawJSON;   // json_data exactly as read
};

// Decodes a message. Keys match a field exactly or but for letter case; unknown
// keys are ignored; a later duplicate wins; null leaves a field as it is; a
// value of the wrong kind fails the whole decoding. A top-level null gives the
// zero record. Bytes that are not valid UTF-8 read as U+FFFD. Thread-safe.
base::Result<FlespiData> DecodeFlespiData(std::string_view text);

// Decodes a message into its generic view; the top level must be an object
// (null gives an empty map).
base::Result<jsonMap> DecodeJsonMap(std::string_view text);

// Bytes the calling thread's decoder buffers hold between calls: under 1 MB
// once any message, however large, has been decoded.
size_t MemoriaDelDecodificador();

// Appends the record's encoding: one object with the 33 keys in field order,
// no blanks.
void EncodeFlespiData(const FlespiData& d, std::string& out);
std::string EncodeFlespiData(const FlespiData& d);

}  // namespace modelos
