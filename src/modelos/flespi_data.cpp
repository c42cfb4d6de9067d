/*
 * Decodes the JSON text of a message into FlespiData or into a generic map, and encodes, compares
 * and dates FlespiData. One table of fields drives the typed decoding, the encoding and the
 * comparison. Decoding tries simdjson first and, when that refuses the text or could lose part of
 * a value, reads the whole text again with the slower reader. The simdjson parser and its input
 * buffer belong to the thread and are reused by each call, so what a parse returns must be copied
 * out before the next parse on that thread.
 */
#include "modelos/flespi_data.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <simdjson.h>

#include "modelos/json_lector.hpp"

namespace modelos {
namespace {

namespace dom = simdjson::dom;
using base::Fail;

// kSeconds: an integer field that also takes a number with a fraction or an
// exponent, truncated toward zero (flespi writes times as fractional seconds).
enum class Type { kInt, kSeconds, kReal, kText, kBool, kAny };

// A field: its key, its type and where it lives. One table serves decoding
// (matching keys) and encoding (key order).
struct Field {
  std::string_view key;
  Type type;
  // Exactly one of these four is set, the one `type` calls for. A kAny field has none: the code
  // that handles it names EngineIgnitionStatus itself.
  int64_t FlespiData::*i = nullptr;
  double FlespiData::*d = nullptr;
  std::string FlespiData::*s = nullptr;
  bool FlespiData::*b = nullptr;
  bool FlespiData::*presente = nullptr;  // set when the key holds a non-null value
};

// These helpers keep the type and the member pointer in step. A field without a presence flag
// cannot tell a missing key from one that holds the default value.
constexpr Field I(std::string_view k, int64_t FlespiData::*m) { return {k, Type::kInt, m}; }
constexpr Field S(std::string_view k, int64_t FlespiData::*m, bool FlespiData::*p) {
  return {k, Type::kSeconds, m, nullptr, nullptr, nullptr, p};
}
constexpr Field R(std::string_view k, double FlespiData::*m, bool FlespiData::*p = nullptr) {
  return {k, Type::kReal, nullptr, m, nullptr, nullptr, p};
}
constexpr Field T(std::string_view k, std::string FlespiData::*m) {
  return {k, Type::kText, nullptr, nullptr, m};
}
constexpr Field B(std::string_view k, bool FlespiData::*m) {
  return {k, Type::kBool, nullptr, nullptr, nullptr, m};
}

// The order here is the key order of the encoded text, so moving an entry changes what
// EncodeFlespiData yields. The size is written out: with fewer entries than 33 the rest would be
// kInt fields with an empty key and a null pointer, which the encoder would dereference.
const std::array<Field, 33> kFields = {
    I("din", &FlespiData::Din),
    I("dout", &FlespiData::Dout),
    T("peer", &FlespiData::Peer),
    T("ident", &FlespiData::Ident),
    I("gsm.lac", &FlespiData::GsmLac),
    I("gsm.mcc", &FlespiData::GsmMcc),
    I("gsm.mnc", &FlespiData::GsmMnc),
    S("timestamp", &FlespiData::Timestamp, &FlespiData::TieneTimestamp),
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
    R("server.timestamp", &FlespiData::ServerTimestamp, &FlespiData::TieneServerTimestamp),
    R("position.altitude", &FlespiData::PositionAltitude),
    R("position.latitude", &FlespiData::PositionLatitude, &FlespiData::TieneLatitud),
    R("position.direction", &FlespiData::PositionDirection),
    R("position.longitude", &FlespiData::PositionLongitude, &FlespiData::TieneLongitud),
    S("position.timestamp", &FlespiData::PositionTimestamp, &FlespiData::TienePositionTimestamp),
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
    // Setting bit 0x20 turns an ASCII capital into its small letter, but also makes other pairs
    // equal, such as '@' and '`' or '[' and '{'. The range test on the result refuses those, and
    // bytes above 127 too.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// Field keys are distinct even ignoring case, so the exact match and the match
// but for case always name the same field.
const Field* FindField(std::string_view key) {
  // A linear search: the length comparison rules out many of the 33 entries before their
  // characters are looked at.
  for (const Field& f : kFields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

// Shared by both decoding paths, so a wrong type reads the same whichever path finds it. A time
// field is reported as int64 although it takes fractions.
base::Error Mismatch(const char* kind, const Field& f) {
  const char* want = f.type == Type::kText   ? "string"
                     : f.type == Type::kBool ? "bool"
                     : f.type == Type::kReal || f.type == Type::kAny ? "float64"
                                                                     : "int64";
  return base::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, f.key, want));
}

// ---- Fast path: simdjson ------------------------------------------------------

const char* KindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
    // INT64, UINT64 and DOUBLE are all plain numbers to the reader of an error.
    default: return "number";
  }
}

// simdjson reads the integer -0 as 0; a text holding it takes the slow path so
// a real field keeps its sign. (A "-0" inside a string only costs speed.)
bool HoldsMinusZero(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)))) != nullptr) {
    if (end - p >= 2 && p[1] == '0') {
      // "-0," and "-0}" count. "-0.5" and "-0e3" do not, since simdjson reads them as doubles and
      // keeps the sign; nor does a zero followed by a digit, as in the date text "2024-05". At the
      // end of the text a space stands for the next character.
      char next = end - p > 2 ? p[2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    }
    ++p;
  }
  return false;
}

// Parses with one reusable parser per thread. The text is copied into a padded
// buffer; bytes that are not valid UTF-8 become U+FFFD on the way, as a lenient
// reader would, so one stray byte cannot make a message undecodable. nullopt
// when simdjson refuses the text: the slow path then decides.
thread_local dom::parser parser;
thread_local std::string buf;

// Buffers grown by an unusually large message are given back once it is
// decoded, so one 50 MB message does not keep 100 MB for the thread's life.
constexpr size_t kBufferRetenido = 1 << 20;
// Belongs in the function that reads the parsed elements, not in ParseFast: replacing the parser
// ends the life of the elements it returned.
struct Encoger {
  ~Encoger() {
    // clear() would keep the memory; swapping with a new string releases it. The limit is 1 MiB,
    // so after messages of ordinary size both buffers stay for the next one.
    if (buf.capacity() > kBufferRetenido) std::string().swap(buf);
    if (parser.capacity() > kBufferRetenido) parser = dom::parser();
  }
};

std::optional<dom::element> ParseFast(std::string_view text) {
  buf.clear();
  if (simdjson::validate_utf8(text.data(), text.size())) {
    buf.append(text);
  } else {
    // Each step advances by the count the call returns. The copy can be longer than the text, as
    // U+FFFD takes three bytes in UTF-8, so the length is measured only afterwards.
    for (size_t i = 0; i < text.size();) i += AppendUtf8OrReplacement(buf, text.substr(i));
  }
  size_t len = buf.size();
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. The padding must be
  // there because the parse below is told not to make a padded copy; `len` still excludes it.
  buf.resize(len + simdjson::SIMDJSON_PADDING);
  auto result = parser.parse(buf.data(), len, /*realloc_if_needed=*/false);
  if (result.error()) return std::nullopt;
  return result.value_unsafe();
}

// Returns false when the value nests deeper than the limit.
bool ToValue(dom::element e, int depth, JsonValue& v) {
  switch (e.type()) {
    // `v` is left as it came, so callers pass a new JsonValue, which is null.
    case dom::element_type::NULL_VALUE: break;
    case dom::element_type::BOOL:
      v.kind = JsonValue::Kind::kBool;
      v.boolean = e.get_bool().value_unsafe();
      break;
    case dom::element_type::INT64:
      v.kind = JsonValue::Kind::kNumber;
      // Numbers are held as doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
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
      // The outermost container is at depth 0, so exactly kProfundidadMaxima nested containers
      // pass and one more is refused. Scalars add no level.
      if (depth >= lector::kProfundidadMaxima) return false;
      v.kind = JsonValue::Kind::kArray;
      for (dom::element item : dom::array(e.get_array().value_unsafe())) {
        if (!ToValue(item, depth + 1, v.array.emplace_back())) return false;
      }
      break;
    case dom::element_type::OBJECT: {
      if (depth >= lector::kProfundidadMaxima) return false;
      v.kind = JsonValue::Kind::kObject;
      for (dom::key_value_pair kv : dom::object(e.get_object().value_unsafe())) {
        // The member is added first and filled in place. The recursion appends only to the new
        // member's own containers, so the reference to it stays valid.
        v.object.emplace_back(std::string(kv.key), JsonValue{});
        if (!ToValue(kv.value, depth + 1, v.object.back().second)) return false;
      }
      OrdenarMiembros(v);
      break;
    }
  }
  return true;
}

// Sets *slow when the value needs the slow path (a time with a fraction).
base::Status AssignFast(FlespiData& d, const Field& f, dom::element e, bool* slow) {
  dom::element_type t = e.type();
  // A null leaves the field as it is, except for the ignition status, which it clears. When a key
  // comes twice, {"din":5,"din":null} leaves 5.
  if (t == dom::element_type::NULL_VALUE) {
    if (f.type == Type::kAny) d.EngineIgnitionStatus.reset();
    return {};
  }
  switch (f.type) {
    case Type::kSeconds:
      // A fraction, an exponent or a value above the signed 64-bit range is left to the other
      // reader. The call then returns success with nothing assigned, so the caller must look at
      // *slow before it marks the field as present.
      if (t == dom::element_type::DOUBLE || t == dom::element_type::UINT64) {
        *slow = true;
        return {};
      }
      [[fallthrough]];
    case Type::kInt:
      // Only a number written as an integer within the 64-bit range.
      if (t != dom::element_type::INT64) return tl::unexpected(Mismatch(KindName(t), f));
      d.*f.i = e.get_int64().value_unsafe();
      return {};
    case Type::kReal:
      // A real field takes all three number types, as 12 arrives as INT64 and 12.5 as DOUBLE.
      if (t == dom::element_type::INT64) {
        d.*f.d = static_cast<double>(e.get_int64().value_unsafe());
      } else if (t == dom::element_type::UINT64) {
        d.*f.d = static_cast<double>(e.get_uint64().value_unsafe());
      } else if (t == dom::element_type::DOUBLE) {
        d.*f.d = e.get_double().value_unsafe();
      } else {
        return tl::unexpected(Mismatch(KindName(t), f));
      }
      return {};
    case Type::kText:
      // The text is copied because simdjson's view points into memory of the parser, which the
      // next parse overwrites.
      if (t != dom::element_type::STRING) return tl::unexpected(Mismatch(KindName(t), f));
      (d.*f.s).assign(e.get_string().value_unsafe());
      return {};
    case Type::kBool:
      if (t != dom::element_type::BOOL) return tl::unexpected(Mismatch(KindName(t), f));
      d.*f.b = e.get_bool().value_unsafe();
      return {};
    case Type::kAny: {
      JsonValue v;
      // Here a value nested too deep fails the whole message, whereas DecodeJsonMap stores it as
      // null and goes on.
      if (!ToValue(e, 0, v)) {
        return Fail(fmt::format("json: value of field {} nested deeper than {} levels", f.key,
                                lector::kProfundidadMaxima));
      }
      d.EngineIgnitionStatus = std::move(v);
      return {};
    }
  }
  return {};
}

// ---- Slow path: our own reader --------------------------------------------------

const char* KindName(lector::Tipo t) {
  switch (t) {
    case lector::Tipo::kArray: return "array";
    case lector::Tipo::kObject: return "object";
    case lector::Tipo::kString: return "string";
    case lector::Tipo::kTrue:
    case lector::Tipo::kFalse: return "bool";
    case lector::Tipo::kNull: return "null";
    default: return "number";
  }
}

// The counterpart of AssignFast for the slower reader. The two must accept the same types and
// treat null alike, or the result would depend on which path a message took.
base::Status AssignSlow(FlespiData& d, const Field& f, const lector::Valor& v) {
  using lector::Tipo;
  if (v.tipo == Tipo::kNull) {
    if (f.type == Type::kAny) d.EngineIgnitionStatus.reset();
    return {};
  }
  auto mismatch = [&] { return tl::unexpected(Mismatch(KindName(v.tipo), f)); };
  switch (f.type) {
    case Type::kInt:
    case Type::kSeconds: {
      if (v.tipo != Tipo::kNumber) return mismatch();
      // The one difference between the two integer types: for a time, 1700000000.9 gives
      // 1700000000, while a kInt field goes through the conversion that does not truncate.
      auto n = f.type == Type::kInt ? lector::EnteroDe(v) : lector::EnteroTruncadoDe(v);
      // A number that does not convert gets the same error as a value of the wrong kind, "cannot
      // unmarshal number".
      if (!n) return mismatch();
      d.*f.i = *n;
      return {};
    }
    case Type::kReal: {
      if (v.tipo != Tipo::kNumber) return mismatch();
      auto x = lector::RealDe(v);
      if (!x) return mismatch();
      d.*f.d = *x;
      return {};
    }
    case Type::kText:
      if (v.tipo != Tipo::kString) return mismatch();
      d.*f.s = lector::TextoDe(v);
      return {};
    case Type::kBool:
      if (v.tipo != Tipo::kTrue && v.tipo != Tipo::kFalse) return mismatch();
      d.*f.b = v.tipo == Tipo::kTrue;
      return {};
    case Type::kAny: {
      // In strict mode, and a failure becomes the error of the whole decoding.
      auto x = lector::ValorDe(v, /*estricto=*/true, f.key);
      if (!x) return tl::unexpected(x.error());
      d.EngineIgnitionStatus = std::move(*x);
      return {};
    }
  }
  return {};
}

base::Result<FlespiData> DecodeSlow(std::string_view text) {
  auto doc = lector::Leer(text);
  if (!doc) return tl::unexpected(doc.error());
  // Starts from an empty record, so nothing that an abandoned fast pass assigned survives.
  FlespiData d;
  // A bare null is accepted as a message with every field at its default.
  if (doc->raiz.tipo == lector::Tipo::kNull) return d;
  if (doc->raiz.tipo != lector::Tipo::kObject) {
    return Fail(fmt::format("json: cannot unmarshal {} into FlespiData", KindName(doc->raiz.tipo)));
  }
  for (const lector::Miembro& m : doc->miembros) {
    const Field* f = FindField(m.clave);
    if (f == nullptr) continue;
    if (auto s = AssignSlow(d, *f, m.valor); !s) return tl::unexpected(s.error());
    // Set only after the value was accepted. A later null under the same key does not take the
    // flag back, just as it does not take back the value.
    if (f->presente != nullptr && m.valor.tipo != lector::Tipo::kNull) d.*f->presente = true;
  }
  return d;
}

}  // namespace

// Compares the values of the table's fields. The presence flags are left out, so two records that
// differ only in a Tiene flag are equal. A field missing from kFields would be ignored here as
// well.
bool FlespiData::operator==(const FlespiData& o) const {
  for (const Field& f : kFields) {
    bool igual = true;
    switch (f.type) {
      case Type::kInt:
      case Type::kSeconds: igual = this->*f.i == o.*f.i; break;
      case Type::kReal: igual = this->*f.d == o.*f.d; break;
      case Type::kText: igual = this->*f.s == o.*f.s; break;
      case Type::kBool: igual = this->*f.b == o.*f.b; break;
      case Type::kAny: igual = EngineIgnitionStatus == o.EngineIgnitionStatus; break;
    }
    if (!igual) return false;
  }
  return true;
}

// The first key present wins, and the flag decides, not the value: a position.timestamp of 0 is
// taken even when timestamp holds a real time.
TiempoMensaje TiempoDelMensaje(const FlespiData& d) {
  if (d.TienePositionTimestamp) return {d.PositionTimestamp, ClaveFecha::kPositionTimestamp};
  if (d.TieneTimestamp) return {d.Timestamp, ClaveFecha::kTimestamp};
  if (d.TieneServerTimestamp) {
    // Truncated toward zero like the integer times; held within the 64-bit
    // range (any real date is far inside it).
    constexpr double kLimite = 1e15;
    // Casting a double outside the 64-bit range is undefined in C++, so the value is clamped
    // first. An ordinary 1700000000.75 passes unchanged and becomes 1700000000.
    double x = std::clamp(d.ServerTimestamp, -kLimite, kLimite);
    return {static_cast<int64_t>(x), ClaveFecha::kServerTimestamp};
  }
  // The kNinguna tag tells this 0 apart from a time of 0 that the message did carry.
  return {0, ClaveFecha::kNinguna};
}

std::string_view NombreClaveFecha(ClaveFecha c) {
  // There is no default label, so a compiler can warn about an enumerator that is not handled.
  switch (c) {
    case ClaveFecha::kPositionTimestamp: return "position.timestamp";
    case ClaveFecha::kTimestamp: return "timestamp";
    case ClaveFecha::kServerTimestamp: return "server.timestamp";
    case ClaveFecha::kNinguna: break;
  }
  return "ninguna";
}

// The fast path decides whenever simdjson reads the text and every value fits
// it; anything else (numbers beyond simdjson's range, lone surrogates, deep
// nesting, fractional times, -0) is decided by the slow path, whose answer is
// the authoritative one, error position included.
size_t MemoriaDelDecodificador() { return buf.capacity() + parser.capacity(); }

// Only a text that simdjson refuses, or a value flagged as slow, leads to a second reading. A
// field of the wrong type is final and returns its error at once.
base::Result<FlespiData> DecodeFlespiData(std::string_view text) {
  Encoger encoger;
  // Tested first, which spares the copy and the parse of a text the fast path may not decide.
  if (HoldsMinusZero(text)) return DecodeSlow(text);
  auto root = ParseFast(text);
  if (!root) return DecodeSlow(text);
  FlespiData d;
  if (root->type() == dom::element_type::NULL_VALUE) return d;
  if (root->type() != dom::element_type::OBJECT) {
    return Fail(fmt::format("json: cannot unmarshal {} into FlespiData", KindName(root->type())));
  }
  bool slow = false;
  for (dom::key_value_pair kv : dom::object(root->get_object().value_unsafe())) {
    const Field* f = FindField(kv.key);
    if (f == nullptr) continue;
    if (auto s = AssignFast(d, *f, kv.value, &slow); !s) return tl::unexpected(s.error());
    // Has to come before the presence flag, as this field was not assigned. The partly filled
    // record is dropped: in {"din":3,"timestamp":1.5}, din is read again as well.
    if (slow) return DecodeSlow(text);
    if (f->presente != nullptr && kv.value.type() != dom::element_type::NULL_VALUE) {
      d.*f->presente = true;
    }
  }
  return d;
}

// Unlike the typed decoding it keeps every key, with its case as written, and checks no types. An
// error comes only from a text that cannot be read or whose root is neither an object nor null.
base::Result<jsonMap> DecodeJsonMap(std::string_view text) {
  Encoger encoger;
  jsonMap m;
  auto root = HoldsMinusZero(text) ? std::nullopt : ParseFast(text);
  if (root) {
    if (root->type() == dom::element_type::NULL_VALUE) return m;
    if (root->type() != dom::element_type::OBJECT) {
      return Fail(fmt::format("json: cannot unmarshal {} into map", KindName(root->type())));
    }
    for (dom::key_value_pair kv : dom::object(root->get_object().value_unsafe())) {
      JsonValue v;
      if (!ToValue(kv.value, 0, v)) v = JsonValue{};  // too deep: held as null
      // A key that comes twice keeps its last value.
      m.insert_or_assign(std::string(kv.key), std::move(v));
    }
    return m;
  }
  auto doc = lector::Leer(text);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->raiz.tipo == lector::Tipo::kNull) return m;
  if (doc->raiz.tipo != lector::Tipo::kObject) {
    return Fail(fmt::format("json: cannot unmarshal {} into map", KindName(doc->raiz.tipo)));
  }
  for (const lector::Miembro& mb : doc->miembros) {
    // Not strict, and a value that still fails is stored as null, so one bad value does not cost
    // the other keys.
    auto v = lector::ValorDe(mb.valor, /*estricto=*/false, mb.clave);
    m.insert_or_assign(mb.clave, v ? std::move(*v) : JsonValue{});
  }
  return m;
}

// Appends to `out` without clearing it. All 33 keys are written, present in the message or not,
// and the presence flags are not. Decoding the result therefore marks the numeric time and
// coordinate fields as present, even those the original message lacked.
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
      case Type::kInt:
      case Type::kSeconds: {
        // The longest 64-bit value, -9223372036854775808, has 20 characters, so the conversion
        // always fits and its error code need not be checked.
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
          // Decodes back to an empty status, so a missing one survives the round trip.
          out += "null";
        }
        break;
    }
  }
  out += '}';
}

std::string EncodeFlespiData(const FlespiData& d) {
  std::string out;
  // Only spares reallocations while the text grows; a longer text is still encoded whole.
  out.reserve(640);
  EncodeFlespiData(d, out);
  return out;
}

}  // namespace modelos
