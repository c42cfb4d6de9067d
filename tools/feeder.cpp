// flotad-feeder: writes simulated flespi messages into a staging table.
//
//   flotad-feeder [--devices N] [--count N] [--rate R] [--table NAME]
//                 [--duplicates P] [--buffered P] [--malformed P] [--seed S]
//                 [--no-seqnum K] [--position-timestamp] [--no-position P]
// --no-seqnum K: the last K devices send no record.seqnum.
// By default the messages look like real flespi traffic (dated by `timestamp`,
// most without record.seqnum, a share of heartbeats without a position);
// --position-timestamp writes the older shape (position.timestamp and
// record.seqnum on every message, always a position). --no-position P: the
// share of heartbeats (default 0.15).
//
// --count 0 (default) runs until killed; --rate 0 writes as fast as it can (in
// rows of 100).
//
// --http HOST:PORT sends the messages as flespi's HTTP stream does instead of
// writing the table: POST /flespi of a JSON array of the messages that
// accumulated since the last answer (up to --batch, 100 by default), one
// request at a time, with "Authorization: Bearer $FLOTAD_RECEIVER_TOKEN",
// and the same array again until the answer is a 2xx. Its last line counts
// the messages acknowledged. Connects with SRC_DB_HOST, SRC_DB_PORT, SRC_DB_USER,
// SRC_DB_PASS, SRC_DB_NAME, as the service does. Prints a progress line every
// 5 seconds on standard error.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "servicio/supervisor.hpp"
#include "tools/flota_sim.hpp"
#include "tools/stream_http.hpp"

int main(int argc, char** argv) {
  tools::FlotaOpciones o;
  int64_t count = 0;
  double rate = 0;
  std::string table = "flespi_1";
  std::string http;
  size_t porLote = 100;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      fmt::print("usage: flotad-feeder [--devices N] [--count N] [--rate R] [--table NAME]\n"
                 "                     [--duplicates P] [--buffered P] [--malformed P] [--seed S]\n"
                 "                     [--no-seqnum K] [--position-timestamp] [--no-position P]\n"
                 "                     [--http HOST:PORT [--batch N]]\n"
                 "Writes simulated flespi messages into a staging table (SRC_DB_* settings).\n"
                 "--count 0 (the default) runs until killed; --rate 0 writes as fast as it can.\n"
                 "--http posts them as flespi's HTTP stream does (FLOTAD_RECEIVER_TOKEN), one batch\n"
                 "at a time, each again until it is acknowledged.\n");
      return 0;
    }
    if (k == "--position-timestamp") {
      o.positionTimestamp = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "option {} needs a value\n", k);
      return 2;
    }
    std::string v = argv[i + 1];
    if (k == "--devices") o.dispositivos = std::stoi(v);
    else if (k == "--count") count = std::stoll(v);
    else if (k == "--rate") rate = std::stod(v);
    else if (k == "--table") table = v;
    else if (k == "--http") http = v;
    else if (k == "--batch") porLote = std::stoul(v);
    else if (k == "--duplicates") o.duplicados = std::stod(v);
    else if (k == "--buffered") o.demorados = std::stod(v);
    else if (k == "--malformed") o.malformados = std::stod(v);
    else if (k == "--seed") o.semilla = std::stoull(v);
    else if (k == "--no-seqnum") o.sinNumero = std::stoi(v);
    else if (k == "--no-position") o.sinPosicion = std::stod(v);
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (!http.empty()) return tools::EnviarComoStream(http, porLote, count, rate, o);
  db::Init();
  auto pool = db::Pool::Open(servicio::getDBConfigFromEnv("SRC"), {2, 2, {}});
  if (auto ping = pool->Ping(); !ping) {
    fmt::print(stderr, "flotad-feeder: {}\n", ping.error().message());
    return 1;
  }
  tools::FlotaSimulada flota(o);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_report = start;
  int64_t written = 0;
  const size_t batch = rate > 0 ? 1 : 100;
  std::string sql = "INSERT INTO " + table + " (json_data) VALUES (?)";
  for (size_t i = 1; i < batch; ++i) sql += ",(?)";
  std::vector<std::string> texts(batch);
  std::vector<db::Param> params(batch);
  while (count == 0 || written < count) {
    size_t n = count == 0 ? batch : std::min<int64_t>(batch, count - written);
    for (size_t i = 0; i < n; ++i) {
      texts[i] = flota.Siguiente();
      params[i] = std::string_view(texts[i]);
    }
    std::string one = n == batch ? sql : "INSERT INTO " + table + " (json_data) VALUES (?)";
    for (size_t i = 1; i < n && n != batch; ++i) one += ",(?)";
    auto r = pool->Exec(one, std::span<const db::Param>(params.data(), n));
    if (!r) {
      fmt::print(stderr, "flotad-feeder: {}\n", r.error().message());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    written += static_cast<int64_t>(n);
    auto now = Clock::now();
    if (now - last_report >= std::chrono::seconds(5)) {
      double secs = std::chrono::duration<double>(now - start).count();
      fmt::print(stderr, "flotad-feeder: {} mensajes ({:.0f}/s)\n", written, written / secs);
      last_report = now;
    }
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(written / rate)));
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(stderr, "flotad-feeder: {} mensajes en {:.1f} s\n", written, secs);
}
