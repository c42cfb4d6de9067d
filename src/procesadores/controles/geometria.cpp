// Built with -ffp-contract=off: a fused multiply-add would change last bits.
#include "procesadores/controles/geometria.hpp"

#include <cmath>

namespace procesadores {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMedioPi = 1.5707963267948966;

double deg2rad(double deg) { return deg * kPi / 180; }
double rad2deg(double rad) { return rad * 180 / kPi; }

}  // namespace

double distance(double lat1, double lon1, double lat2, double lon2, char unit) {
  double theta = lon1 - lon2;
  double rlat1 = deg2rad(lat1), rlat2 = deg2rad(lat2), rtheta = deg2rad(theta);
  double dist = std::sin(rlat1) * std::sin(rlat2) + (std::cos(rlat1) * std::cos(rlat2)) * std::cos(rtheta);
  if (dist > 1) dist = 1;  // rounding above 1 only; below -1 the NaN propagates
  // Pi/2 minus the arcsine is the arccosine, so this is the arc in radians; one degree of latitude
  // ends as 60 * 1.1515 * 1.609344, about 111.19 km.
  dist = kMedioPi - std::asin(dist);
  dist = rad2deg(dist);
  dist = dist * 60;
  dist = dist * 1.1515;
  if (unit == 'K') return dist * 1.609344;
  if (unit == 'N') return dist * 0.8684;
  return dist;
}

double round(double value, int places) {
  double shift = std::pow(10.0, places);
  return std::round(value * shift) / shift;
}

bool puntoEnPoligono(double lat, double lon, std::span<const Punto> vertices) {
  bool inside = false;
  const size_t n = vertices.size();
  // j trails i by one, so the first edge joins the last vertex to the first; with an empty list n
  // - 1 wraps but the body never runs.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    double xi = vertices[i].lat, yi = vertices[i].lon;
    double xj = vertices[j].lat, yj = vertices[j].lon;
    // The first test also keeps yj - yi from being zero, and its strict comparison counts a vertex
    // shared by two edges on the meridian only once.
    if ((yi > lon) != (yj > lon) && lat < (xj - xi) * (lon - yi) / (yj - yi) + xi) {
      inside = !inside;
    }
  }
  return inside;
}

double distanciaPuntoSegmento(double px, double py, double x1, double y1, double x2, double y2) {
  double A = px - x1, B = py - y1, C = x2 - x1, D = y2 - y1;
  double dot = A * C + B * D;
  double lenSq = C * C + D * D;
  // Stays -1 for a zero-length segment, which selects the first end below without dividing by
  // zero.
  double param = -1;
  if (lenSq != 0) param = dot / lenSq;
  double xx, yy;
  if (param < 0) {
    xx = x1;
    yy = y1;
  } else if (param > 1) {
    xx = x2;
    yy = y2;
  } else {
    // From (0, 0) to (0, 10), the point (1, 4) gives 40 / 100 = 0.4, hence (0, 4).
    xx = x1 + C * param;
    yy = y1 + D * param;
  }
  return distance(px, py, xx, yy, 'K');
}

}  // namespace procesadores
