/*
 * Pins down how numbers, strings and whole messages travel between JSON text and the FlespiData
 * record. The tests of AppendNumber and AppendString fix the text of single values; the record
 * tests then go from text through DecodeFlespiData to a record and back through EncodeFlespiData.
 * DecodeJsonMap is run on many of the same inputs, since a text the record takes must be taken by
 * the map too. Several tests are tables of cases walked by a loop, so a new rule is usually one
 * more row. The last tests look at the memory the decoders keep and at which key dates a message.
 */
#include "modelos/flespi_data.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace modelos {
namespace {

// Plain notation covers magnitudes from 1e-6 up to just below 1e21, and exponents take over
// outside that range: 0.000001 stays plain while 1e-7 does not, and 1e20 is written out while 1e21
// becomes 1e+21. A positive exponent carries its plus sign, and negative zero keeps its minus.
TEST(Json, NumbersUseShortestRoundTripForm) {
  struct Case { double v; const char* want; };
  // The wanted text is the shortest that reads back as the same double, which need not be the
  // literal in the row. 9007199254740993 is 2^53 + 1, which no double can hold, so the compiler
  // already rounds it to 9007199254740992 before AppendNumber sees it.
  const Case kCases[] = {
      {0, "0"}, {-0.0, "-0"}, {0.1, "0.1"}, {-34.5, "-34.5"}, {123456789.125, "123456789.125"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {-2.5e-8, "-2.5e-8"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.234e100, "1.234e+100"},
      {1e-100, "1e-100"}, {9007199254740993.0, "9007199254740992"}, {12.0, "12"},
      // Each boundary, and large integral doubles: the shortest digits padded
      // with zeros, never the exact binary expansion.
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {-0.00000123, "-0.00000123"},
      {123456789012345680000.0, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},
      {9223372036854775808.0, "9223372036854776000"},
      {18446744073709551616.0, "18446744073709552000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1234.5e-3, "1.2345"}, {100.5, "100.5"},
  };
  for (const Case& c : kCases) {
    std::string out;
    AppendNumber(out, c.v);
    EXPECT_EQ(out, c.want) << "value " << c.v;
  }
}

// Reals inside the record's encoding, a number held by the any-kind field
// and those nested in it included.
TEST(Json, RecordRealsAreShortest) {
  // The voltage and the first list element do not fit in 64 bits, while 9223372036854775808 is
  // 2^63 and would fit an unsigned integer. It still has to come out as 9223372036854776000, so
  // numbers inside the any-kind field are written as doubles whatever their size.
  auto d = DecodeFlespiData(R"({"external.powersource.voltage":123456789012345680000,)"
                            R"("engine.ignition.status":[18446744073709551616,{"x":9223372036854775808}]})");
  ASSERT_TRUE(d) << d.error().message();
  std::string enc = EncodeFlespiData(*d);
  // The comma that closes the searched text matters: without it a longer run of digits beginning
  // the same way would also match.
  EXPECT_NE(enc.find(R"("external.powersource.voltage":123456789012345680000,)"), std::string::npos) << enc;
  EXPECT_NE(enc.find(R"("engine.ignition.status":[18446744073709552000,{"x":9223372036854776000}])"),
            std::string::npos)
      << enc;
}

TEST(Json, StringsAreEscapedLikeTheStoredReports) {
  struct Case { const char* name; std::string in; std::string want; };
  const Case kCases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"separators", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"unicode kept", "ñ✓😀\x7f", "\"ñ✓😀\x7f\""},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The wanted texts include the surrounding quotes, so AppendString has to write them as well.
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The whole text is compared, so adding, renaming or moving a field in the encoder fails here.
// Fields missing from the input are written with zero values, and the unset ignition status as
// null. battery.level and din.1 are not record keys: the 90 must not end up in
// backup.battery.level, nor the true in din.
TEST(FlespiData, EncodesAllKeysInOrderWithZeroValues) {
  auto d = DecodeFlespiData(R"({"ident":"X","position.latitude":-34.5,"battery.level":90,"din.1":true})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(EncodeFlespiData(*d),
            R"({"din":0,"dout":0,"peer":"","ident":"X","gsm.lac":0,"gsm.mcc":0,"gsm.mnc":0,)"
            R"("timestamp":0,"channel.id":0,"gsm.cellid":0,"protocol.id":0,"report.code":"",)"
            R"("position.hdop":0,"record.seqnum":0,"report.reason":0,"timestamp.key":0,)"
            R"("vehicle.state":"","position.speed":0,"movement.status":false,"vehicle.mileage":0,)"
            R"("device.self.name":"","protocol.version":"","server.timestamp":0,)"
            R"("position.altitude":0,"position.latitude":-34.5,"position.direction":0,)"
            R"("position.longitude":0,"position.timestamp":0,"backup.battery.level":0,)"
            R"("engine.ignition.status":null,"message.buffered.status":false,)"
            R"("external.powersource.voltage":0,"onewire_sensor_temperature_1":""})");
}

// The fields are set directly, without passing through the decoder, so the encoder alone has to
// cope with the extremes of int64, an invalid byte in Peer and a negative zero.
TEST(FlespiData, EncodesAwkwardValuesExactly) {
  FlespiData d;
  d.Din = std::numeric_limits<int64_t>::max();
  d.Dout = std::numeric_limits<int64_t>::min();
  d.Peer = "<1.2.3.4>&\xff";
  d.PositionHdop = 1e-7;
  d.TimestampKey = 1e21;
  d.ServerTimestamp = 1734567890.125;
  d.PositionSpeed = -0.0;
  JsonValue ign;
  ign.kind = JsonValue::Kind::kObject;
  // Decoding is the short way to obtain a nested value. The text gives b, a and b again; the
  // encoding must show a first and b once, with its later value 2 in place of 1.5.
  auto obj = DecodeFlespiData(R"({"engine.ignition.status":{"b":1.5,"a":[true,null,"x"],"b":2}})");
  ASSERT_TRUE(obj) << obj.error().message();
  d.EngineIgnitionStatus = obj->EngineIgnitionStatus;
  std::string enc = EncodeFlespiData(d);
  // Only fragments are searched for, so a failure points at one field. The fragments also fix that
  // din is directly followed by dout.
  for (const char* part : {R"("din":9223372036854775807,"dout":-9223372036854775808,)",
                           R"("peer":"\u003c1.2.3.4\u003e\u0026\ufffd")", R"("position.hdop":1e-7,)",
                           R"("timestamp.key":1e+21,)", R"("server.timestamp":1734567890.125,)",
                           R"("position.speed":-0,)",
                           R"("engine.ignition.status":{"a":[true,null,"x"],"b":2},)"}) {
    EXPECT_NE(enc.find(part), std::string::npos) << part << "\nin " << enc;
  }
}

// Integer fields such as din want a plain integer: 1.5, 1.0 and 17e8 are refused even where the
// value is whole. Null leaves a typed field as it was, so ident stays "a", but it clears an
// ignition status set earlier. Keys match whatever their case, and the later of two duplicates
// wins. A wrong kind in a known field fails the whole message, while unknown keys may hold
// anything valid.
TEST(FlespiData, DecodingRules) {
  using Check = std::function<void(const FlespiData&)>;
  struct Case { const char* name; std::string json; bool ok; Check check; };
  // Where the row says ok, its check looks at the decoded record; failing rows carry nullptr.
  // 18446744073709551615 is 2^64 - 1 and has no exact double, so both the field and the literal it
  // is compared with round to 2^64.
  const Case kCases[] = {
      {"ignition absent", R"({"ident":"a"})", true,
       [](const FlespiData& d) { EXPECT_FALSE(d.EngineIgnitionStatus); }},
      {"ignition number", R"({"engine.ignition.status":1})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.EngineIgnitionStatus->kind, JsonValue::Kind::kNumber); }},
      {"ignition text", R"({"engine.ignition.status":"true"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.EngineIgnitionStatus->kind, JsonValue::Kind::kString); }},
      {"ignition null after true", R"({"engine.ignition.status":true,"engine.ignition.status":null})",
       true, [](const FlespiData& d) { EXPECT_FALSE(d.EngineIgnitionStatus); }},
      {"fraction in an integer field", R"({"din":1.5})", false, nullptr},
      {"exponent in an integer field", R"({"record.seqnum":17e8})", false, nullptr},
      {"integer written 1.0", R"({"din":1.0})", false, nullptr},
      {"fraction in a real field", R"({"server.timestamp":1700000000.5})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.ServerTimestamp, 1700000000.5); }},
      {"integer in a real field", R"({"position.speed":18446744073709551615})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.PositionSpeed, 18446744073709551615.0); }},
      {"int64 out of range", R"({"din":9223372036854775808})", false, nullptr},
      {"int64 minimum", R"({"din":-9223372036854775808})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Din, std::numeric_limits<int64_t>::min()); }},
      {"negative zero integer", R"({"din":-0})", true, [](const FlespiData& d) { EXPECT_EQ(d.Din, 0); }},
      {"seqnum null", R"({"record.seqnum":null})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.RecordSeqnum, 0); }},
      {"null keeps earlier value", R"({"ident":"a","ident":null})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "a"); }},
      {"capital key", R"({"IDENT":"up","Position.Latitude":1.5})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "up"); EXPECT_EQ(d.PositionLatitude, 1.5); }},
      {"later duplicate wins", R"({"ident":"a","Ident":"b"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "b"); }},
      {"number for a text", R"({"onewire_sensor_temperature_1":21.5})", false, nullptr},
      {"text for a real", R"({"position.latitude":"-34"})", false, nullptr},
      {"number for a bool", R"({"movement.status":1})", false, nullptr},
      {"wrong kind fails even after good fields", R"({"ident":"a","din":"1"})", false, nullptr},
      {"text in a real field after unknown keys", R"({"x":{"y":[1]},"position.latitude":"a"})",
       false, nullptr},
      {"top-level null", " null ", true, [](const FlespiData& d) { EXPECT_EQ(d, FlespiData{}); }},
      {"empty text", "", false, nullptr},
      {"top-level list", "[1]", false, nullptr},
      {"top-level number", "5", false, nullptr},
      {"trailing garbage", "{} x", false, nullptr},
      {"invalid utf-8 bytes", "{\"ident\":\"ab\xff\",\"unused\":\"\xc3(\"}", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "ab\xEF\xBF\xBD"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeFlespiData(c.json);
    // ASSERT_EQ leaves the test at the first wrong outcome, so later rows do not run after one.
    // The conditional reads the error only when there is one.
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    if (d && c.check) c.check(*d);
  }
}

// One decode and encode must reach a fixed point: the second pass gives the same record and the
// same bytes. The keys din.1 and can.fuel are dropped by the first decode, so they cannot upset
// the comparison.
TEST(FlespiData, ReencodingADecodedMessageIsStable) {
  const char* raw =
      R"({"ident":"352093081234567","peer":"10.0.0.1:5000","din":5,"record.seqnum":77,)"
      R"("position.latitude":-34.603722,"position.longitude":-58.381592,"position.speed":0.1,)"
      R"("position.timestamp":1734567890,"engine.ignition.status":true,"vehicle.mileage":12345.6,)"
      R"("din.1":true,"can.fuel":3})";
  auto d = DecodeFlespiData(raw);
  ASSERT_TRUE(d) << d.error().message();
  std::string enc = EncodeFlespiData(*d);
  // The searched text has no quotes, and the record's own key din cannot match it because a quote
  // follows its n.
  EXPECT_EQ(enc.find("din.1"), std::string::npos);
  EXPECT_EQ(enc.find("can.fuel"), std::string::npos);
  auto again = DecodeFlespiData(enc);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *d);
  EXPECT_EQ(EncodeFlespiData(*again), enc);
}

// Unlike the record, the map keeps keys such as din.1. Five members give four entries: the second
// din.1 replaces the first, and y counts although it is null. A top-level null is an empty map,
// but a list is an error.
TEST(JsonMap, HoldsEveryTopLevelMember) {
  auto m = DecodeJsonMap(R"({"din.1":true,"din.2":false,"x":[1],"y":null,"din.1":false})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(m->at("din.1").kind, JsonValue::Kind::kBool);
  EXPECT_FALSE(m->at("din.1").boolean);
  EXPECT_TRUE(DecodeJsonMap("null").value().empty());
  EXPECT_FALSE(DecodeJsonMap("[]"));
  EXPECT_FALSE(DecodeJsonMap("{"));
}

}  // namespace
}  // namespace modelos

namespace modelos {
namespace {

// Wraps inner in depth arrays: Nested(2, "1") is [[1]]. With an empty inner the innermost array is
// empty, so depth is exactly the number of nested arrays. The depth must not be negative, as it
// becomes an unsigned length.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Valid JSON that the fast parser refuses or reads differently, and values that
// must still fail: each decoder answers the same, and what decodes re-encodes to
// a text that decodes to the same record.
TEST(FlespiData, ValidJsonBeyondTheFastParser) {
  using Check = std::function<void(const FlespiData&)>;
  struct Case { const char* name; std::string json; bool ok; Check check; };
  // Used by two rows with opposite results: 2000 levels are fine under an ignored key but too many
  // for the ignition status, which has to be kept.
  const std::string deep = Nested(2000, "1");
  // The limit on a kept value lies between 512 and 513 levels. Time fields, unlike din, take
  // fractions and exponents and drop the fraction toward zero. That cannot go through a double:
  // 1706905170.99999999999999999 would round up to 1706905171, and 9223372036854775807.9 would
  // become 2^63, beyond int64. A real such as 1e400 fails only where its value is needed.
  const Case kCases[] = {
      {"integer beyond 64 bits, ignored", R"({"x":18446744073709551616,"ident":"a"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "a"); }},
      {"integer beyond 64 bits in a real field", R"({"position.speed":18446744073709551616})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.PositionSpeed, 18446744073709551616.0); }},
      {"1e20 as our encoder writes it", R"({"position.altitude":100000000000000000000})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.PositionAltitude, 1e20); }},
      {"real beyond the double range, ignored", R"({"x":[1e400,-1e999],"din":3})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Din, 3); }},
      {"real beyond the double range in a real field", R"({"position.speed":1e400})", false, nullptr},
      {"underflow reads as zero", R"({"position.hdop":-1e-400})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.PositionHdop, 0); EXPECT_TRUE(std::signbit(d.PositionHdop)); }},
      {"integer beyond 64 bits in an integer field", R"({"din":18446744073709551616})", false, nullptr},
      {"lone surrogate, ignored", R"({"x":"\ud800","ident":"a"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "a"); }},
      {"lone surrogate in a kept text", R"({"ident":"a\ud800b\udc00"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "a\uFFFDb\uFFFD"); }},
      {"surrogate pair", R"({"ident":"\ud83d\ude00"})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Ident, "😀"); }},
      {"nesting 2000 deep, ignored", R"({"x":)" + deep + R"(,"din":1})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Din, 1); }},
      {"ignition nested 512 deep", R"({"engine.ignition.status":)" + Nested(512, "") + "}", true,
       [](const FlespiData& d) { EXPECT_EQ(d.EngineIgnitionStatus->kind, JsonValue::Kind::kArray); }},
      {"ignition nested 513 deep", R"({"engine.ignition.status":)" + Nested(513, "") + "}", false,
       nullptr},
      {"ignition nested 2000 deep", R"({"engine.ignition.status":)" + deep + "}", false, nullptr},
      {"ignition number beyond 64 bits", R"({"engine.ignition.status":[18446744073709551616]})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.EngineIgnitionStatus->array[0].number, 18446744073709551616.0); }},
      {"ignition number beyond the double range", R"({"engine.ignition.status":1e400})", false, nullptr},
      {"-0 in a real field", R"({"position.latitude":-0,"position.longitude":-0.0})", true,
       [](const FlespiData& d) {
         // Negative zero compares equal to zero, so only the sign bit shows that it was kept. One
         // coordinate is written as -0 and the other as -0.0 to cover both spellings.
         EXPECT_TRUE(std::signbit(d.PositionLatitude));
         EXPECT_TRUE(std::signbit(d.PositionLongitude));
       }},
      {"-0 as ignition", R"({"engine.ignition.status":-0})", true,
       [](const FlespiData& d) { EXPECT_TRUE(std::signbit(d.EngineIgnitionStatus->number)); }},
      {"fractional timestamp", R"({"timestamp":1706905170.17258})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Timestamp, 1706905170); }},
      {"fraction just below a whole second", R"({"position.timestamp":1706905170.99999999999999999})",
       true, [](const FlespiData& d) { EXPECT_EQ(d.PositionTimestamp, 1706905170); }},
      {"time with an exponent", R"({"position.timestamp":1.7069051705e9})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.PositionTimestamp, 1706905170); }},
      {"negative fractional time truncates toward zero", R"({"timestamp":-1.9})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Timestamp, -1); }},
      {"tiny time", R"({"timestamp":5e-999999999999})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Timestamp, 0); }},
      {"time at the int64 limit", R"({"timestamp":9223372036854775807.9})", true,
       [](const FlespiData& d) { EXPECT_EQ(d.Timestamp, std::numeric_limits<int64_t>::max()); }},
      {"time beyond int64", R"({"timestamp":9223372036854775808})", false, nullptr},
      {"time beyond int64 by exponent", R"({"timestamp":1e19})", false, nullptr},
      {"text time", R"({"timestamp":"1706905170"})", false, nullptr},
      {"syntax error after a big number", R"({"x":18446744073709551616,})", false, nullptr},
      {"bad escape", R"({"ident":"\x"})", false, nullptr},
      {"control character in a string", "{\"ident\":\"a\x01\"}", false, nullptr},
      {"unclosed deep nesting", std::string(3000, '['), false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeFlespiData(c.json);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    // The map is checked in one direction: it must accept what the record accepts. For refused
    // texts its answer is left open, because a number like 1e400 fails in a real field of the
    // record while the map can store it as infinity.
    auto m = DecodeJsonMap(c.json);
    if (c.ok) {
      EXPECT_TRUE(m) << m.error().message();
    }
    if (!d) continue;
    if (c.check) c.check(*d);
    // The encoder's output must be readable by the decoder for each accepted row, including
    // numbers beyond 64 bits such as the 1e20 written out in full.
    auto again = DecodeFlespiData(EncodeFlespiData(*d));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *d);
    // Comparing the texts also catches what equality of numbers hides, since -0 and 0 are written
    // differently.
    EXPECT_EQ(EncodeFlespiData(*again), EncodeFlespiData(*d));
  }
}

// Positions are byte offsets counted from zero. In the first text the 20 digits fill bytes 5 to 24
// and the comma is byte 25, so the error is reported at the brace, byte 26. In the third, tru ends
// at byte 20 and the brace at 21 is where its e should be. Big numbers and lone surrogates earlier
// in the text must not shift the count.
TEST(FlespiData, SyntaxErrorsNameTheirPosition) {
  struct Case { std::string json; const char* where; };
  const Case kCases[] = {
      {R"({"x":18446744073709551616,})", "at byte 26"},
      {R"({"ident":"a" "b"})", "at byte 13"},
      {"{\"x\":\"\\ud800\",\"y\":tru}", "at byte 21"},
      {"", "at byte 0"},
  };
  for (const Case& c : kCases) {
    auto d = DecodeFlespiData(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_NE(d.error().message().find(c.where), std::string::npos) << d.error().message();
  }
}

// A map has no typed fields that could refuse a value, so odd ones are stored in some form: a
// number beyond the double range as infinity with its sign, a lone surrogate as U+FFFD, and a
// value nested 600 deep as null.
TEST(JsonMap, AcceptsWhatTheRecordDecoderAccepts) {
  auto m = DecodeJsonMap(R"({"din.1":true,"big":18446744073709551616,"huge":-1e400,"s":"\ud800",)"
                         R"("deep":)" + Nested(600, "") + "}");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->at("din.1").boolean);
  EXPECT_EQ(m->at("big").number, 18446744073709551616.0);
  EXPECT_EQ(m->at("huge").number, -HUGE_VAL);
  EXPECT_EQ(m->at("s").string, "\uFFFD");
  EXPECT_EQ(m->at("deep").kind, JsonValue::Kind::kNull);
  // Decoded on its own, so that no other unusual number in the text can be the reason why the sign
  // survives.
  auto neg = DecodeJsonMap(R"({"battery.level":-0})");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(std::signbit(neg->at("battery.level").number));
}

}  // namespace
}  // namespace modelos

namespace modelos {
namespace {

// The ignored text alone is 50 << 20, or 52428800 bytes, and the decoders may hold less than
// 1048576 afterwards. The figure is taken after each decoder, and the small message at the end
// shows that decoding still works once the buffers have shrunk.
TEST(FlespiData, BuffersShrinkAfterAHugeMessage) {
  std::string grande = R"({"ident":"g","x":")" + std::string(50 << 20, 'a') + R"("})";
  ASSERT_TRUE(DecodeFlespiData(grande));
  EXPECT_LT(MemoriaDelDecodificador(), size_t{1} << 20);
  ASSERT_TRUE(DecodeJsonMap(grande));
  EXPECT_LT(MemoriaDelDecodificador(), size_t{1} << 20);
  ASSERT_TRUE(DecodeFlespiData(R"({"ident":"pequeño"})"));
}

}  // namespace
}  // namespace modelos

namespace modelos {
namespace {

// Which key dates a message, through both decoding paths (a fractional time
// or -0 takes the slow one), and what counts as a position.
TEST(FlespiData, TimeKeyAndPositionPresence) {
  struct Caso {
    const char* json;
    int64_t segundos;
    ClaveFecha clave;
    bool posicion;
  };
  // The order is position.timestamp, timestamp, server.timestamp. A key that is present wins even
  // with the value 0, while null counts as absent. The server time 1e300 is held to 10^15 rather
  // than refused. A position needs both coordinates to have had a value: zero will do, and a null
  // after a value does not take it away.
  const Caso kCasos[] = {
      {R"({"position.timestamp":100,"timestamp":200,"server.timestamp":300})", 100,
       ClaveFecha::kPositionTimestamp, false},
      {R"({"position.timestamp":0,"timestamp":200})", 0, ClaveFecha::kPositionTimestamp, false},
      {R"({"position.timestamp":null,"timestamp":200.9})", 200, ClaveFecha::kTimestamp, false},
      {R"({"timestamp":null,"server.timestamp":300.99})", 300, ClaveFecha::kServerTimestamp, false},
      {R"({"server.timestamp":1e300})", 1'000'000'000'000'000, ClaveFecha::kServerTimestamp, false},
      {R"({"position.latitude":0,"position.longitude":-0})", 0, ClaveFecha::kNinguna, true},
      {R"({"position.latitude":1.5,"position.longitude":null})", 0, ClaveFecha::kNinguna, false},
      {R"({"position.longitude":2,"position.latitude":1,"position.latitude":null})", 0,
       ClaveFecha::kNinguna, true},
  };
  for (const Caso& c : kCasos) {
    SCOPED_TRACE(c.json);
    auto d = DecodeFlespiData(c.json);
    ASSERT_TRUE(d) << d.error().message();
    TiempoMensaje t = TiempoDelMensaje(*d);
    EXPECT_EQ(t.segundos, c.segundos);
    EXPECT_EQ(t.clave, c.clave);
    EXPECT_EQ(d->TienePosicion(), c.posicion);
    // Presence is not part of the record: its encoding decodes equal to it.
    auto again = DecodeFlespiData(EncodeFlespiData(*d));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *d);
    // This holds for the rows without a position too: the encoder writes both coordinates even
    // when they are zero, so a record gains a position by going through text.
    EXPECT_TRUE(again->TienePosicion());
  }
}

}  // namespace
}  // namespace modelos
