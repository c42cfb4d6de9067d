// procesadores/controles/geometria.hpp: the numeric primitives of the geometric
// checks. Pure, allocation-free, never failing (bad input gives a meaningless
// number, and a NaN never passes a caller's "radius >= distance" or "total >
// limit" test). The arithmetic runs in exactly the documented order, in a file
// built without fused multiply-add, because stored verdicts depend on the last
// bit.
#pragma once

#include <span>

namespace procesadores {

// A position in decimal degrees; in the list-based functions lat plays x and
// lon plays y.
struct Punto {
  double lat = 0;
  double lon = 0;
};

// Great-circle distance by the spherical law of cosines through nautical-mile
// arithmetic (69.09 statute miles to a degree of arc). unit 'K': kilometres,
// 'N': nautical miles, anything else: statute miles.
double distance(double lat1, double lon1, double lat2, double lon2, char unit);

// `value` rounded to `places` decimals, halves away from zero, through a
// floating-point power of ten (so 1.005 rounds to 1 at two places).
double round(double value, int places);

// Even-odd ray crossing toward larger latitude along the point's meridian; the
// list is closed implicitly. Fewer than three vertices: false.
bool puntoEnPoligono(double lat, double lon, std::span<const Punto> vertices);

// Kilometres from (px, py) to the segment (x1, y1)-(x2, y2): the nearest point
// is found in plain degree coordinates, clamped to the ends, then measured on
// the sphere. A zero-length segment measures to its first end.
double distanciaPuntoSegmento(double px, double py, double x1, double y1, double x2, double y2);

}  // namespace procesadores
