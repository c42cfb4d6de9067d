// Decode and encode of a realistic flespi message (about 60 parameters), one core.
#include <cstring>

#include <benchmark/benchmark.h>

#include "modelos/flespi_data.hpp"

namespace {

// The adjacent raw string pieces join into one JSON text with no breaks between them. The runs
// below start from this same text, so their rates can be compared.
const char* kMessage =
    R"({"battery.current":0,"battery.voltage":4.069,"channel.id":1199,"device.id":4567890,)"
    R"("device.name":"Truck 17","device.self.name":"FMB920","device.type.id":409,"din":5,)"
    R"("din.1":true,"din.2":false,"din.3":true,"dout":0,"dout.1":false,)"
    R"("engine.ignition.status":true,"external.powersource.voltage":13.862,)"
    R"("gnss.state.enum":1,"gnss.status":true,"gsm.cellid":30512,"gsm.lac":2101,)"
    R"("gsm.mcc":722,"gsm.mnc":34,"gsm.operator.code":"72234","gsm.signal.level":4,)"
    R"("ident":"352093081234567","movement.status":true,"onewire_sensor_temperature_1":"21.5",)"
    R"("peer":"181.44.12.7:52311","position.altitude":25,"position.direction":217,)"
    R"("position.hdop":0.7,"position.latitude":-34.603722,"position.longitude":-58.381592,)"
    R"("position.pdop":1.1,"position.satellites":14,"position.speed":63,)"
    R"("position.timestamp":1734567890,"position.valid":true,"protocol.id":14,)"
    R"("protocol.version":"8E","record.seqnum":123456,"report.code":"EV240",)"
    R"("report.reason":240,"server.timestamp":1734567891.384712,"sleep.mode.enum":0,)"
    R"("timestamp":1734567890,"timestamp.key":1734567890.0,"vehicle.mileage":152340.7,)"
    R"("vehicle.state":"moving","backup.battery.level":98,"message.buffered.status":false,)"
    R"("can.fuel.level":54,"can.engine.rpm":1850,"can.vehicle.speed":62,"obd.dtc.count":0})";

// Times the typed decode. The input is constant, so the loop measures the decoder and the building
// of its result; a decode that returned an error would be timed just the same.
void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto d = modelos::DecodeFlespiData(kMessage);
    benchmark::DoNotOptimize(d);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The byte total is passes times message length, which the library turns into bytes per second.
  // strlen runs after the timed loop, so it costs the measurement nothing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(kMessage)));
}
BENCHMARK(BM_Decode);

// The same message as flespi often writes it, with a fractional "timestamp":
// decoded by the slow path, which reads the time's digits exactly.
void BM_DecodeFractionalTime(benchmark::State& state) {
  std::string m = kMessage;
  m.replace(m.find("\"timestamp\":1734567890,"), 24, "\"timestamp\":1734567890.17258,");
  for (auto _ : state) {
    auto d = modelos::DecodeFlespiData(m);
    benchmark::DoNotOptimize(d);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFractionalTime);

// The message is decoded once before the loop, so that only encoding is timed; value() throws if
// that decode failed.
void BM_Encode(benchmark::State& state) {
  auto d = modelos::DecodeFlespiData(kMessage).value();
  std::string out;
  for (auto _ : state) {
    // clear() empties the string but in practice keeps its storage, so later passes mostly measure
    // writing and not allocation.
    out.clear();
    modelos::EncodeFlespiData(d, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode);

// Times the same text decoded into a map of values instead of the typed struct; the gap to
// BM_Decode is the price of the generic form.
void BM_DecodeGeneric(benchmark::State& state) {
  for (auto _ : state) {
    auto m = modelos::DecodeJsonMap(kMessage);
    benchmark::DoNotOptimize(m);
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeGeneric);

}  // namespace

BENCHMARK_MAIN();
