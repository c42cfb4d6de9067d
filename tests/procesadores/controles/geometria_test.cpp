/*
 * Checks the plane and great-circle helpers that the zone, distance and proximity checks rest on:
 * distance between two positions, rounding, point in polygon, and distance from a point to a
 * segment. Each test calls the free functions directly with literal values, so no database or
 * shared state is involved. The segment test uses distance itself as the expected value, so it
 * relies on the distance test holding first.
 */
#include "procesadores/controles/geometria.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace procesadores {
namespace {

// The tolerance scales with the expected value: around 111 km it allows about 1e-7 km. A NaN
// result fails, because its comparison is false.
void ExpectRelative(double got, double want, const char* what) {
  EXPECT_LE(std::fabs(got - want), 1e-9 * std::fabs(want)) << what << ": " << got << " vs " << want;
}

TEST(Geometria, Distance) {
  EXPECT_EQ(distance(-34.603722, -58.381592, -34.603722, -58.381592, 'K'), 0) << "a point to itself";
  EXPECT_EQ(distance(45.123456789, 7.5, 45.123456789, 7.5, 'K'), 0);
  // One degree is 60 * 1.1515 = 69.09; times 1.609344 that gives 111.18957696 for 'K', and times
  // 0.8684 it gives 59.997756 for 'N'.
  ExpectRelative(distance(0, 0, 1, 0, 'K'), 111.18957696, "one degree, K");
  ExpectRelative(distance(0, 0, 0, 1, 'K'), 111.18957696, "one degree along the equator, K");
  ExpectRelative(distance(0, 0, 0, 1, 'N'), 59.997756, "N");
  ExpectRelative(distance(0, 0, 0, 1, 'M'), 69.09, "other units");
  ExpectRelative(distance(0, 0, 0, 180, 'K'), 180 * 111.18957696, "180 degrees apart");
  ExpectRelative(distance(0, -90, 0, 90, 'K'), 180 * 111.18957696, "180 degrees apart, other side");
  EXPECT_TRUE(std::isnan(distance(std::nan(""), 0, 0, 0, 'K')));
}

TEST(Geometria, RoundHalvesAwayFromZero) {
  struct Case { double v; int places; double want; };
  // 0.125 is an exact tie in binary, while 1.005 is stored slightly below its decimal value and so
  // goes down to 1.
  const Case kCases[] = {{0.125, 2, 0.13}, {-0.125, 2, -0.13}, {1.005, 2, 1},
                         {2.5, 0, 3},      {-2.5, 0, -3},      {9.994, 2, 9.99},
                         {10.005, 2, 10.01}, {0, 2, 0}};
  for (const Case& c : kCases) EXPECT_EQ(round(c.v, c.places), c.want) << c.v;
}

TEST(Geometria, PuntoEnPoligonoUnitSquare) {
  const std::vector<Punto> abierto = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const std::vector<Punto> cerrado = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
  struct Case { const char* name; Punto p; bool dentro; };
  // South and west edges belong to the square, north and east do not, so squares sharing an edge
  // never both claim a point on it.
  const Case kCases[] = {
      {"centre", {0.5, 0.5}, true},      {"southern edge", {0, 0.5}, true},
      {"western edge", {0.5, 0}, true},  {"northern edge", {1, 0.5}, false},
      {"eastern edge", {0.5, 1}, false}, {"corner 0,0", {0, 0}, true},
      {"corner 0,1", {0, 1}, false},     {"corner 1,1", {1, 1}, false},
      {"corner 1,0", {1, 0}, false},     {"north of it", {1.5, 0.5}, false},
      {"south of it", {-0.5, 0.5}, false}, {"east of it", {0.5, 1.5}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(puntoEnPoligono(c.p.lat, c.p.lon, abierto), c.dentro);
    EXPECT_EQ(puntoEnPoligono(c.p.lat, c.p.lon, cerrado), c.dentro);
  }
  EXPECT_FALSE(puntoEnPoligono(0, 0, {}));
  const std::vector<Punto> uno = {{0, 0}}, dos = {{0, 0}, {1, 1}};
  EXPECT_FALSE(puntoEnPoligono(0, 0, uno));
  EXPECT_FALSE(puntoEnPoligono(0.2, 0.5, dos));
}

TEST(Geometria, DistanciaPuntoSegmento) {
  // Equal ends: the distance to that end.
  EXPECT_EQ(distanciaPuntoSegmento(0, 1, 0, 0, 0, 0), distance(0, 1, 0, 0, 'K'));
  // Beyond either end: to that end, not to the line.
  EXPECT_EQ(distanciaPuntoSegmento(0, 3, 0, 0, 0, 1), distance(0, 3, 0, 1, 'K'));
  EXPECT_EQ(distanciaPuntoSegmento(0, -2, 0, 0, 0, 1), distance(0, -2, 0, 0, 'K'));
  // Beside the middle: to the projection.
  EXPECT_EQ(distanciaPuntoSegmento(1, 0.5, 0, 0, 0, 1), distance(1, 0.5, 0, 0.5, 'K'));
  EXPECT_EQ(distanciaPuntoSegmento(0, 0.5, 0, 0, 0, 1), 0);
}

}  // namespace
}  // namespace procesadores
