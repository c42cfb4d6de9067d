#include "modelos/flespi_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <simdjson.h>

namespace modelos {
namespace {

namespace dom = simdjson::dom;
using base::Fail;

enum class Type { kInt, kReal, kText, kBool, kAny };

// A field: its key, its type and where it lives. One table serves decoding
// (matching keys) and encoding (key order).
struct Field {
  std::string_view key;
  Type type;
  int64_t FlespiData::*i = nullptr;
  double FlespiData::*d = nullptr;
  std::string FlespiData::*s = nullptr;
  bool FlespiData::*b = nullptr;
};

constexpr Field I(std::string_view k, int64_t FlespiData::*m) { return {k, Type::kInt, m}; }
constexpr Field R(std::string_view k, double FlespiData::*m) { return {k, Type::kReal, nullptr, m}; }
constexpr Field T(std::string_view k, std::string FlespiData::*m) {
  return {k, Type::kText, nullptr, nullptr, m};
}
constexpr Field B(std::string_view k, bool FlespiData::*m) {
  return {k, Type::kBool, nullptr, nullptr, nullptr, m};
}

const std::array<Field, 33> kFields = {
    I("din", &FlespiData::Din),
    I("dout", &FlespiData::Dout),
    T("peer", &FlespiData::Peer),
    T("ident", &FlespiData::Ident),
    I("gsm.lac", &FlespiData::GsmLac),
    I("gsm.mcc", &FlespiData::GsmMcc),
    I("gsm.mnc", &FlespiData::GsmMnc),
    I("timestamp", &FlespiData::Timestamp),
    I("channel.id", &FlespiData::ChannelID),
    I("gsm.cellid", &FlespiData::GsmCellID),
    I("protocol.id", &FlespiData::ProtocolID),
    T("report.code", &FlespiData::ReportCode),
    R("position.hdop", &FlespiData::PositionHdop),
    I("record.seqnum", &FlespiData::RecordSeqnum),
    I("report.reason", &FlespiData::ReportReason),
    R("timestamp.key", &FlespiData::TimestampKey),
    T("vehicle.state", &FlespiData::VehicleState),
    R("position.speed", &FlespiData::PositionSpeed),
    B("movement.status", &FlespiData::MovementStatus),
    R("vehicle.mileage", &FlespiData::VehicleMileage),
    T("device.self.name", &FlespiData::DeviceSelfName),
    T("protocol.version", &FlespiData::ProtocolVersion),
    R("server.timestamp", &FlespiData::ServerTimestamp),
    R("position.altitude", &FlespiData::PositionAltitude),
    R("position.latitude", &FlespiData::PositionLatitude),
    R("position.direction", &FlespiData::PositionDirection),
    R("position.longitude", &FlespiData::PositionLongitude),
    I("position.timestamp", &FlespiData::PositionTimestamp),
    I("backup.battery.level", &FlespiData::BackupBatteryLevel),
    {"engine.ignition.status", Type::kAny},
    B("message.buffered.status", &FlespiData::MessageBufferedStatus),
    R("external.powersource.voltage", &FlespiData::ExternalPowerSourceVoltage),
    T("onewire_sensor_temperature_1", &FlespiData::OnewireSensorTemperature1),
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// Field keys are distinct even ignoring case, so the exact match and the match
// but for case always name the same field.
const Field* FindField(std::string_view key) {
  for (const Field& f : kFields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

const char* KindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// Parses with one reusable parser per thread. The text is copied into a padded
// buffer; bytes that are not valid UTF-8 become U+FFFD on the way, as a lenient
// reader would, so one stray byte cannot make a message undecodable.
base::Result<dom::element> Parse(std::string_view text) {
  thread_local dom::parser parser;
  thread_local std::string buf;
  buf.clear();
  if (simdjson::validate_utf8(text.data(), text.size())) {
    buf.append(text);
  } else {
    for (size_t i = 0; i < text.size();) {
      size_t n = Utf8SequenceLength(text.substr(i));
      if (n == 0) {
        buf += "\xEF\xBF\xBD";
        ++i;
      } else {
        buf.append(text, i, n);
        i += n;
      }
    }
  }
  size_t len = buf.size();
  buf.resize(len + simdjson::SIMDJSON_PADDING);
  auto result = parser.parse(buf.data(), len, /*realloc_if_needed=*/false);
  if (result.error()) {
    return Fail(std::string("json: syntax error: ") + simdjson::error_message(result.error()));
  }
  return result.value_unsafe();
}

JsonValue ToValue(dom::element e) {
  JsonValue v;
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: break;
    case dom::element_type::BOOL:
      v.kind = JsonValue::Kind::kBool;
      v.boolean = e.get_bool().value_unsafe();
      break;
    case dom::element_type::INT64:
      v.kind = JsonValue::Kind::kNumber;
      v.number = static_cast<double>(e.get_int64().value_unsafe());
      break;
    case dom::element_type::UINT64:
      v.kind = JsonValue::Kind::kNumber;
      v.number = static_cast<double>(e.get_uint64().value_unsafe());
      break;
    case dom::element_type::DOUBLE:
      v.kind = JsonValue::Kind::kNumber;
      v.number = e.get_double().value_unsafe();
      break;
    case dom::element_type::STRING:
      v.kind = JsonValue::Kind::kString;
      v.string = std::string(e.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY:
      v.kind = JsonValue::Kind::kArray;
      for (dom::element item : dom::array(e.get_array().value_unsafe())) {
        v.array.push_back(ToValue(item));
      }
      break;
    case dom::element_type::OBJECT: {
      v.kind = JsonValue::Kind::kObject;
      for (dom::key_value_pair kv : dom::object(e.get_object().value_unsafe())) {
        v.object.emplace_back(std::string(kv.key), ToValue(kv.value));
      }
      // Sorted by key; of duplicates the last given wins.
      std::stable_sort(v.object.begin(), v.object.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      auto last = std::unique(v.object.rbegin(), v.object.rend(),
                              [](const auto& a, const auto& b) { return a.first == b.first; });
      v.object.erase(v.object.begin(), last.base());
      break;
    }
  }
  return v;
}

base::Status Assign(FlespiData& d, const Field& f, dom::element e) {
  dom::element_type t = e.type();
  if (t == dom::element_type::NULL_VALUE) {
    if (f.type == Type::kAny) d.EngineIgnitionStatus.reset();
    return {};
  }
  auto mismatch = [&](const char* want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(t),
                            f.key, want));
  };
  switch (f.type) {
    case Type::kInt:
      // Only a number written as an integer within the 64-bit range.
      if (t != dom::element_type::INT64) return mismatch("int64");
      d.*f.i = e.get_int64().value_unsafe();
      return {};
    case Type::kReal:
      if (t == dom::element_type::INT64) {
        d.*f.d = static_cast<double>(e.get_int64().value_unsafe());
      } else if (t == dom::element_type::UINT64) {
        d.*f.d = static_cast<double>(e.get_uint64().value_unsafe());
      } else if (t == dom::element_type::DOUBLE) {
        d.*f.d = e.get_double().value_unsafe();
      } else {
        return mismatch("float64");
      }
      return {};
    case Type::kText:
      if (t != dom::element_type::STRING) return mismatch("string");
      (d.*f.s).assign(e.get_string().value_unsafe());
      return {};
    case Type::kBool:
      if (t != dom::element_type::BOOL) return mismatch("bool");
      d.*f.b = e.get_bool().value_unsafe();
      return {};
    case Type::kAny:
      d.EngineIgnitionStatus = ToValue(e);
      return {};
  }
  return {};
}

}  // namespace

base::Result<FlespiData> DecodeFlespiData(std::string_view text) {
  auto root = Parse(text);
  if (!root) return tl::unexpected(root.error());
  FlespiData d;
  if (root->type() == dom::element_type::NULL_VALUE) return d;
  if (root->type() != dom::element_type::OBJECT) {
    return Fail(fmt::format("json: cannot unmarshal {} into FlespiData", KindName(root->type())));
  }
  for (dom::key_value_pair kv : dom::object(root->get_object().value_unsafe())) {
    const Field* f = FindField(kv.key);
    if (f == nullptr) continue;
    if (auto s = Assign(d, *f, kv.value); !s) return tl::unexpected(s.error());
  }
  return d;
}

base::Result<jsonMap> DecodeJsonMap(std::string_view text) {
  auto root = Parse(text);
  if (!root) return tl::unexpected(root.error());
  jsonMap m;
  if (root->type() == dom::element_type::NULL_VALUE) return m;
  if (root->type() != dom::element_type::OBJECT) {
    return Fail(fmt::format("json: cannot unmarshal {} into map", KindName(root->type())));
  }
  for (dom::key_value_pair kv : dom::object(root->get_object().value_unsafe())) {
    m.insert_or_assign(std::string(kv.key), ToValue(kv.value));
  }
  return m;
}

void EncodeFlespiData(const FlespiData& d, std::string& out) {
  out += '{';
  bool first = true;
  for (const Field& f : kFields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;  // keys need no escaping
    out += "\":";
    switch (f.type) {
      case Type::kInt: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, d.*f.i);
        out.append(buf, r.ptr);
        break;
      }
      case Type::kReal: AppendNumber(out, d.*f.d); break;
      case Type::kText: AppendString(out, d.*f.s); break;
      case Type::kBool: out += (d.*f.b) ? "true" : "false"; break;
      case Type::kAny:
        if (d.EngineIgnitionStatus) {
          AppendValue(out, *d.EngineIgnitionStatus);
        } else {
          out += "null";
        }
        break;
    }
  }
  out += '}';
}

std::string EncodeFlespiData(const FlespiData& d) {
  std::string out;
  out.reserve(640);
  EncodeFlespiData(d, out);
  return out;
}

}  // namespace modelos
