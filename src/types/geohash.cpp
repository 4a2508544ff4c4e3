// The geohash library (see geohash.h).

#include "types/geohash.h"

#include <cmath>
#include <cstddef>

// Degrees to radians (pi / 180).
#define D_R 0.017453292519943295

// Scales each coordinate to an integer index within its range and interleaves the two indexes into
// a cell number; decoding separates them again and scales back to the cell's edges. A search
// starts at geohashCalculateAreasByShapeWGS84, which takes the bounding box, estimates a step from
// the radius, encodes the center, derives the neighbours by bit arithmetic, and decodes cells to
// check that they cover the box. The zero hash links these stages: decoding refuses it, moves
// leave it alone, and it marks neighbours a search can skip. No mutable state is kept between
// calls; results go into return values or the caller's pointers.
static inline double deg_rad(double ang) { return ang * D_R; }
static inline double rad_deg(double ang) { return ang / D_R; }

// Both ends must be 0 to count as zero, so a range such as 0 to 180 is still usable.
static bool rangeIsZero(const GeoHashRange *r) { return r->max == 0 && r->min == 0; }
// The step must be tested too: bits 0 with a nonzero step is a real cell, the one at the minimum
// longitude and latitude.
static bool hashIsZero(const GeoHashBits &h) { return h.bits == 0 && h.step == 0; }
static void hashZero(GeoHashBits &h) {
    h.bits = 0;
    h.step = 0;
}

// ---------------------------------------------------------------------------
// Interleaving.

uint64_t interleave64(uint32_t xlo, uint32_t ylo) {
    // Each mask keeps the groups of bits that one round has spread apart: single bits, pairs,
    // nibbles, bytes and 16-bit halves. B[i] belongs with shift S[i], so the two tables must
    // change together.
    static const uint64_t B[] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0F0F0F0F0F0F0F0FULL,
                                 0x00FF00FF00FF00FFULL, 0x0000FFFF0000FFFFULL};
    static const unsigned int S[] = {1, 2, 4, 8, 16};
    uint64_t x = xlo, y = ylo;
    // Runs from the widest shift to the narrowest, halving the groups each round until a gap
    // follows every bit. For x = 3 the wide rounds change nothing, then i = 0 gives (3 | 6) &
    // 0x55...55 = 5, which is binary 101.
    for (int i = 4; i >= 0; i--) {
        x = (x | (x << S[i])) & B[i];
        y = (y | (y << S[i])) & B[i];
    }
    // y moves up one place into the gaps of x: interleave64(3, 1) is 5 | 2 = 7.
    return x | (y << 1);
}

// The even bits in the low 32 bits of the result, the odd bits in the high.
static uint64_t deinterleave64(uint64_t interleaved) {
    static const uint64_t B[] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0F0F0F0F0F0F0F0FULL,
                                 0x00FF00FF00FF00FFULL, 0x0000FFFF0000FFFFULL, 0x00000000FFFFFFFFULL};
    static const unsigned int S[] = {0, 1, 2, 4, 8, 16};
    // Shifting y down by one puts the odd bits at even positions, so the same rounds can compact
    // both halves.
    uint64_t x = interleaved, y = interleaved >> 1;
    // Undoes interleave64 from the narrowest shift to the widest. Since S[0] is 0, the first round
    // only masks away the other coordinate's bits. For 7, x compacts to 3 and y to 1.
    for (int i = 0; i < 6; i++) {
        x = (x | (x >> S[i])) & B[i];
        y = (y | (y >> S[i])) & B[i];
    }
    return x | (y << 32);
}

// ---------------------------------------------------------------------------
// Encoding and decoding.

void geohashGetCoordRange(GeoHashRange *long_range, GeoHashRange *lat_range) {
    long_range->max = GEO_LONG_MAX;
    long_range->min = GEO_LONG_MIN;
    lat_range->max = GEO_LAT_MAX;
    lat_range->min = GEO_LAT_MIN;
}

int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude,
                  double latitude, uint8_t step, GeoHashBits *hash) {
    if (hash == NULL || step > 32 || step == 0 || rangeIsZero(lat_range) || rangeIsZero(long_range)) return 0;
    // Not NaN either: every comparison below is false for NaN.
    if (!(longitude >= GEO_LONG_MIN && longitude <= GEO_LONG_MAX && latitude >= GEO_LAT_MIN &&
          latitude <= GEO_LAT_MAX))
        return 0;
    hash->bits = 0;
    hash->step = step;
    // This check comes after the hash is written, so a point outside the given ranges returns 0
    // with bits 0 and the requested step left in hash. The earlier failures leave hash untouched.
    if (latitude < lat_range->min || latitude > lat_range->max || longitude < long_range->min ||
        longitude > long_range->max)
        return 0;

    // The fraction of the range that lies below the point; multiplied by 2^step, its whole part is
    // the cell index.
    double lat_offset = (latitude - lat_range->min) / (lat_range->max - lat_range->min);
    double long_offset = (longitude - long_range->min) / (long_range->max - long_range->min);
    // The offsets are in [0, 2^step]: through 64 bits, so that the upper
    // edge at step 32 truncates instead of overflowing the conversion.
    lat_offset *= (double)(1ULL << step);
    long_offset *= (double)(1ULL << step);
    // Latitude goes first to land on the even bits. With the fixed limits and step 1, longitude 90
    // and latitude 0 scale to 1.5 and 1.0, so both indexes are 1 and bits is 3.
    hash->bits = interleave64((uint32_t)(uint64_t)lat_offset, (uint32_t)(uint64_t)long_offset);
    return 1;
}

int geohashEncodeType(double longitude, double latitude, uint8_t step, GeoHashBits *hash) {
    // r[0] holds longitude and r[1] latitude, the order that both geohashGetCoordRange and
    // geohashEncode take.
    GeoHashRange r[2];
    geohashGetCoordRange(&r[0], &r[1]);
    return geohashEncode(&r[0], &r[1], longitude, latitude, step, hash);
}

int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash) {
    return geohashEncodeType(longitude, latitude, step, hash);
}

// Rebuilds the edges of the cell from its two indexes. With the fixed limits, bits 3 at step 1
// gives indexes 1 and 1 of 2 cells per axis: longitude 0 to 180, latitude 0 to about 85.05. On
// failure area is not written.
int geohashDecode(const GeoHashRange long_range, const GeoHashRange lat_range, const GeoHashBits hash,
                  GeoHashArea *area) {
    if (hashIsZero(hash) || area == NULL || rangeIsZero(&lat_range) || rangeIsZero(&long_range)) return 0;
    area->hash = hash;
    uint8_t step = hash.step;
    uint64_t hash_sep = deinterleave64(hash.bits);
    double lat_scale = lat_range.max - lat_range.min;
    double long_scale = long_range.max - long_range.min;
    uint32_t ilato = (uint32_t)hash_sep;
    uint32_t ilono = (uint32_t)(hash_sep >> 32);
    // The shift is done in 64 bits because step may be 32, which would overflow a 32-bit one.
    double cells = (double)(1ULL << step);
    area->latitude.min = lat_range.min + (ilato / cells) * lat_scale;
    // Adding 1.0 makes the sum a double, so the last index at step 32, 0xFFFFFFFF, does not wrap
    // to 0.
    area->latitude.max = lat_range.min + ((ilato + 1.0) / cells) * lat_scale;
    area->longitude.min = long_range.min + (ilono / cells) * long_scale;
    area->longitude.max = long_range.min + ((ilono + 1.0) / cells) * long_scale;
    return 1;
}

int geohashDecodeType(const GeoHashBits hash, GeoHashArea *area) {
    GeoHashRange r[2];
    geohashGetCoordRange(&r[0], &r[1]);
    return geohashDecode(r[0], r[1], hash, area);
}

int geohashDecodeWGS84(const GeoHashBits hash, GeoHashArea *area) { return geohashDecodeType(hash, area); }

int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy) {
    if (!xy) return 0;
    xy[0] = (area->longitude.min + area->longitude.max) / 2;
    if (xy[0] > GEO_LONG_MAX) xy[0] = GEO_LONG_MAX;
    if (xy[0] < GEO_LONG_MIN) xy[0] = GEO_LONG_MIN;
    xy[1] = (area->latitude.min + area->latitude.max) / 2;
    if (xy[1] > GEO_LAT_MAX) xy[1] = GEO_LAT_MAX;
    if (xy[1] < GEO_LAT_MIN) xy[1] = GEO_LAT_MIN;
    return 1;
}

int geohashDecodeToLongLatType(const GeoHashBits hash, double *xy) {
    GeoHashArea area = {};
    // A zero hash fails in the decode, and xy then keeps its old contents.
    if (!xy || !geohashDecodeType(hash, &area)) return 0;
    return geohashDecodeAreaToLongLat(&area, xy);
}

int geohashDecodeToLongLatWGS84(const GeoHashBits hash, double *xy) {
    return geohashDecodeToLongLatType(hash, xy);
}

// ---------------------------------------------------------------------------
// Neighbours: one step east/west moves the longitude index (odd bits), one
// step north/south the latitude index (even bits). Filler bits in the other
// coordinate's positions let the carry or borrow ripple across them; the
// mask wraps the index around at the edges.

static void geohash_move_x(GeoHashBits *hash, int d) {
    // Only the sign of d matters: a call moves by one cell at most. Step 0 must leave here, since
    // the shifts below would then be by 64 bits, which is undefined.
    if (d == 0 || hash->step == 0) return;
    uint64_t x = hash->bits & 0xaaaaaaaaaaaaaaaaULL;
    uint64_t y = hash->bits & 0x5555555555555555ULL;
    uint64_t zz = 0x5555555555555555ULL >> (64 - hash->step * 2);
    if (d > 0) {
        // At step 2, zz is 0101 and zz + 1 is 0110. Longitude index 1 is x = 0010, and the sum
        // 1000 is index 2. From index 3, 1010 + 0110 = 10000, which the mask cuts to index 0.
        x = x + (zz + 1);
    } else {
        x = x | zz;
        // Going back from index 2 at step 2: 1000 | 0101 = 1101, minus 0110 is 0111, and the mask
        // leaves 0010, index 1.
        x = x - (zz + 1);
    }
    x &= (0xaaaaaaaaaaaaaaaaULL >> (64 - hash->step * 2));
    hash->bits = (x | y);
}

static void geohash_move_y(GeoHashBits *hash, int d) {
    if (d == 0 || hash->step == 0) return;
    uint64_t x = hash->bits & 0xaaaaaaaaaaaaaaaaULL;
    uint64_t y = hash->bits & 0x5555555555555555ULL;
    // The mirror of geohash_move_x: the filler now sits on the longitude's bits. At step 2, zz + 1
    // is 1011, so latitude index 1 moves north as 0001 + 1011 = 1100, masked to 0100, index 2.
    uint64_t zz = 0xaaaaaaaaaaaaaaaaULL >> (64 - hash->step * 2);
    if (d > 0) {
        y = y + (zz + 1);
    } else {
        y = y | zz;
        y = y - (zz + 1);
    }
    y &= (0x5555555555555555ULL >> (64 - hash->step * 2));
    hash->bits = (x | y);
}

void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors) {
    neighbors->east = *hash;
    neighbors->west = *hash;
    neighbors->north = *hash;
    neighbors->south = *hash;
    neighbors->south_east = *hash;
    neighbors->south_west = *hash;
    neighbors->north_east = *hash;
    neighbors->north_west = *hash;

    geohash_move_x(&neighbors->east, 1);
    geohash_move_x(&neighbors->west, -1);
    geohash_move_y(&neighbors->south, -1);
    geohash_move_y(&neighbors->north, 1);

    // A diagonal is one move on each axis. Their order does not matter, as each move changes only
    // its own coordinate's bits.
    geohash_move_x(&neighbors->north_west, -1);
    geohash_move_y(&neighbors->north_west, 1);
    geohash_move_x(&neighbors->south_west, -1);
    geohash_move_y(&neighbors->south_west, -1);
    geohash_move_x(&neighbors->north_east, 1);
    geohash_move_y(&neighbors->north_east, 1);
    geohash_move_x(&neighbors->south_east, 1);
    geohash_move_y(&neighbors->south_east, -1);
}

// ---------------------------------------------------------------------------
// Search areas.

uint8_t geohashEstimateStepsByRadius(double range_meters, double lat) {
    // Doubling 0 would never reach MERCATOR_MAX, so the loop below would not end.
    if (range_meters == 0) return 26;
    int step = 1;
    // Counts the doublings needed to reach MERCATOR_MAX. A radius of 5000 m takes 12, so step is
    // 13 and then 11 after the subtraction; at latitude 70 it becomes 10, at 85 it becomes 9.
    while (range_meters < MERCATOR_MAX) {
        range_meters *= 2;
        step++;
    }
    step -= 2; // ensure range is included in most of the base cases

    // Near the poles a cell is narrower east-west: one size larger still.
    if (lat > 66 || lat < -66) {
        step--;
        if (lat > 80 || lat < -80) step--;
    }

    // The clamp must come before the cast: a huge radius near a pole gets down to -3, which would
    // turn into 253 as a uint8_t. At the other end, 0.1 m yields 27 and is cut to 26.
    if (step < 1) step = 1;
    if (step > 26) step = 26;
    return (uint8_t)step;
}

int geohashBoundingBox(GeoShape *shape, double *bounds) {
    if (!bounds) return 0;
    double longitude = shape->xy[0];
    double latitude = shape->xy[1];
    double height =
        shape->conversion * (shape->type == CIRCULAR_TYPE ? shape->t.radius : shape->t.r.height / 2);
    double width =
        shape->conversion * (shape->type == CIRCULAR_TYPE ? shape->t.radius : shape->t.r.width / 2);

    // Arc length over radius is an angle in radians. For 100 km it is about 0.9 degrees of
    // latitude; at latitude 60 the longitude span is then taken at about 60.9 and comes to about
    // 1.85 degrees.
    const double lat_delta = rad_deg(height / EARTH_RADIUS_IN_METERS);
    // The edge farther from the equator, where a degree of longitude is
    // shortest, decides the longitude span.
    const double long_delta_top =
        rad_deg(width / EARTH_RADIUS_IN_METERS / cos(deg_rad(latitude + lat_delta)));
    const double long_delta_bottom =
        rad_deg(width / EARTH_RADIUS_IN_METERS / cos(deg_rad(latitude - lat_delta)));
    // At latitude 0 both edges are equally far from the equator, so either delta gives the same
    // span.
    int southern_hemisphere = latitude < 0;
    // The results are not clamped or wrapped: near the date line a bound can pass -180 or 180.
    bounds[0] = southern_hemisphere ? longitude - long_delta_bottom : longitude - long_delta_top;
    bounds[2] = southern_hemisphere ? longitude + long_delta_bottom : longitude + long_delta_top;
    bounds[1] = latitude - lat_delta;
    bounds[3] = latitude + lat_delta;
    return 1;
}

GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape) {
    GeoHashRange long_range, lat_range;
    GeoHashRadius radius = {};
    // The zero start matters when the center lies outside the fixed limits: encoding fails, the
    // moves do nothing at step 0, decoding refuses the hash, and the result holds only zero
    // hashes.
    GeoHashBits hash = {};
    GeoHashNeighbors neighbors = {};
    GeoHashArea area = {};

    double *bounds = shape->bounds;
    geohashBoundingBox(shape, bounds);
    double min_lon = bounds[0], min_lat = bounds[1], max_lon = bounds[2], max_lat = bounds[3];

    double longitude = shape->xy[0];
    double latitude = shape->xy[1];
    // The radius of a box is from its center to a corner.
    double radius_meters = shape->type == CIRCULAR_TYPE
                               ? shape->t.radius
                               : sqrt((shape->t.r.width / 2) * (shape->t.r.width / 2) +
                                      (shape->t.r.height / 2) * (shape->t.r.height / 2));
    radius_meters *= shape->conversion;

    int steps = geohashEstimateStepsByRadius(radius_meters, latitude);

    geohashGetCoordRange(&long_range, &lat_range);
    geohashEncode(&long_range, &lat_range, longitude, latitude, (uint8_t)steps, &hash);
    geohashNeighbors(&hash, &neighbors);
    geohashDecode(long_range, lat_range, hash, &area);

    // When the 3 x 3 cells do not cover the box, one size larger does.
    int decrease_step = 0;
    {
        GeoHashArea north = {}, south = {}, east = {}, west = {};
        // The outer edges of these four cells are the edges of the whole 3 x 3 block, so the
        // diagonals need no test. For a center in the last column, east wraps to the first one,
        // whose maximum longitude is below max_lon, and so a coarser step is chosen.
        geohashDecode(long_range, lat_range, neighbors.north, &north);
        geohashDecode(long_range, lat_range, neighbors.south, &south);
        geohashDecode(long_range, lat_range, neighbors.east, &east);
        geohashDecode(long_range, lat_range, neighbors.west, &west);
        if (north.latitude.max < max_lat) decrease_step = 1;
        if (south.latitude.min > min_lat) decrease_step = 1;
        if (east.longitude.max < max_lon) decrease_step = 1;
        if (west.longitude.min > min_lon) decrease_step = 1;
    }
    // Step 1 is the floor because geohashEncode refuses step 0. Hash, neighbours and area are all
    // rebuilt, since the pruning below compares the area of the final step with the box.
    if (steps > 1 && decrease_step) {
        steps--;
        geohashEncode(&long_range, &lat_range, longitude, latitude, (uint8_t)steps, &hash);
        geohashNeighbors(&hash, &neighbors);
        geohashDecode(long_range, lat_range, hash, &area);
    }

    // Drop the neighbours that cannot hold results.
    if (steps >= 2) {
        // A center cell that already extends past the box on one side makes that side's three
        // cells needless: a cell from latitude 10 to 12 around a box from 10.5 to 11.8 drops both
        // the south and north rows. At step 1 the grid is only 2 x 2, so neighbours repeat cells,
        // and none are dropped.
        if (area.latitude.min < min_lat) {
            hashZero(neighbors.south);
            hashZero(neighbors.south_west);
            hashZero(neighbors.south_east);
        }
        if (area.latitude.max > max_lat) {
            hashZero(neighbors.north);
            hashZero(neighbors.north_east);
            hashZero(neighbors.north_west);
        }
        if (area.longitude.min < min_lon) {
            hashZero(neighbors.west);
            hashZero(neighbors.south_west);
            hashZero(neighbors.north_west);
        }
        if (area.longitude.max > max_lon) {
            hashZero(neighbors.east);
            hashZero(neighbors.south_east);
            hashZero(neighbors.north_east);
        }
    }
    radius.hash = hash;
    radius.neighbors = neighbors;
    radius.area = area;
    return radius;
}

GeoHashFix52Bits geohashAlign52Bits(const GeoHashBits hash) {
    uint64_t bits = hash.bits;
    // Moves the cell number to the top of the 52 bits, giving the lowest score inside the cell:
    // bits 3 at step 1 becomes 3 << 50. The step must not exceed 26, or the shift count goes
    // negative.
    bits <<= (52 - hash.step * 2);
    return bits;
}

// ---------------------------------------------------------------------------
// Distances.

double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d) {
    double lat1r = deg_rad(lat1d);
    double lon1r = deg_rad(lon1d);
    double lat2r = deg_rad(lat2d);
    double lon2r = deg_rad(lon2d);
    double u = sin((lat2r - lat1r) / 2);
    double v = sin((lon2r - lon1r) / 2);
    // The factor is 2 * EARTH_RADIUS_IN_METERS, the 2 coming from the haversine formula. Changing
    // one without the other would make distances disagree with geohashBoundingBox.
    return 12745595.121712 * asin(sqrt(u * u + cos(lat1r) * cos(lat2r) * v * v));
}

int geohashGetDistanceIfInRadius(double x1, double y1, double x2, double y2, double radius,
                                 double *distance) {
    *distance = geohashGetDistance(x1, y1, x2, y2);
    // A point exactly at the radius counts as inside. The distance has been stored by now even
    // when the answer is 0, unlike in geohashGetDistanceIfInRectangle.
    if (*distance > radius) return 0;
    return 1;
}

int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius,
                                      double *distance) {
    return geohashGetDistanceIfInRadius(x1, y1, x2, y2, radius, distance);
}

int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2,
                                    double y2, double *distance) {
    // The east-west leg is measured along the point's own latitude y2, not the center's, so the
    // same difference in longitude counts as shorter when the point is nearer a pole.
    double lon_distance = geohashGetDistance(x2, y2, x1, y2);
    double lat_distance = geohashGetDistance(x2, y2, x2, y1);
    // The legs start at the center, hence the halves: a width of 200 m admits legs up to and
    // including 100 m.
    if (lon_distance > width_m / 2 || lat_distance > height_m / 2) return 0;
    *distance = geohashGetDistance(x1, y1, x2, y2);
    return 1;
}
