#pragma once
// Geohash: longitude/latitude pairs as integer cell numbers made by
// interleaving the bits of the two coordinates, cells back to areas, the
// eight neighbouring cells, the cells that cover a search shape, and
// great-circle distances. Pure computation; geo indexes (geo.cpp) store each
// point as a sorted-set member scored with its 52-bit cell number.
//
// Bit layout of GeoHashBits.bits with step s (bits per coordinate): the
// latitude cell index occupies the even positions (0, 2, 4, ...) and the
// longitude index the odd ones, so bit 2s - 1 is the longitude's most
// significant bit.

#include <cstdint>

// Web Mercator limits (latitude is not +-90).
#define GEO_LAT_MIN -85.05112878
#define GEO_LAT_MAX 85.05112878
#define GEO_LONG_MIN -180
#define GEO_LONG_MAX 180
#define GEO_STEP_MAX 26 // bits per coordinate of a stored score (52 bits)
#define MERCATOR_MAX 20037726.37
#define EARTH_RADIUS_IN_METERS 6372797.560856

// Search shapes.
#define CIRCULAR_TYPE 1
#define RECTANGLE_TYPE 2

// A cell: its interleaved bits and the bits per coordinate (1..32). Bits 0
// with step 0 is the zero hash, standing for no cell.
struct GeoHashBits {
    uint64_t bits;
    uint8_t step;
};

struct GeoHashRange {
    double min;
    double max;
};

struct GeoHashArea {
    GeoHashBits hash;
    GeoHashRange longitude;
    GeoHashRange latitude;
};

struct GeoHashNeighbors {
    GeoHashBits north;
    GeoHashBits east;
    GeoHashBits west;
    GeoHashBits south;
    GeoHashBits north_east;
    GeoHashBits south_east;
    GeoHashBits north_west;
    GeoHashBits south_west;
};

// The cells a search scans: the cell of the center and the neighbours that
// can hold results (the others are zero hashes).
struct GeoHashRadius {
    GeoHashBits hash;
    GeoHashArea area;
    GeoHashNeighbors neighbors;
};

// A search shape as the geo commands parse it. Distances are in the user's
// unit; conversion is metres per unit. bounds (min longitude, min latitude,
// max longitude, max latitude) is filled by the area computation.
struct GeoShape {
    int type; // CIRCULAR_TYPE or RECTANGLE_TYPE
    double xy[2];
    double conversion;
    double bounds[4];
    union {
        double radius;
        struct {
            double height;
            double width;
        } r;
    } t;
};

typedef uint64_t GeoHashFix52Bits;

// The fixed coordinate limits.
void geohashGetCoordRange(GeoHashRange *long_range, GeoHashRange *lat_range);

// Encodes a point at `step` bits per coordinate within the given ranges.
// 0 when hash is NULL, step is not 1..32, a range is zero, or the point lies
// outside the fixed limits or the ranges; else 1.
int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude,
                  double latitude, uint8_t step, GeoHashBits *hash);
int geohashEncodeType(double longitude, double latitude, uint8_t step, GeoHashBits *hash);
int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash);

// The area of a cell; 0 for a zero hash, a NULL area or a zero range.
int geohashDecode(const GeoHashRange long_range, const GeoHashRange lat_range, const GeoHashBits hash,
                  GeoHashArea *area);
int geohashDecodeType(const GeoHashBits hash, GeoHashArea *area);
int geohashDecodeWGS84(const GeoHashBits hash, GeoHashArea *area);

// The center of an area (or of a cell) as {longitude, latitude}, clamped to
// the fixed limits; 0 when xy is NULL or the cell is the zero hash.
int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy);
int geohashDecodeToLongLatType(const GeoHashBits hash, double *xy);
int geohashDecodeToLongLatWGS84(const GeoHashBits hash, double *xy);

// The eight cells around a cell, at the same step; indexes wrap at the
// edges. REQUIRES: hash->step is 1..32.
void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors);

// The bits interleaved: x's bits at the even positions, y's at the odd ones.
uint64_t interleave64(uint32_t xlo, uint32_t ylo);

// The cell size (1..26) for a search radius at a latitude.
uint8_t geohashEstimateStepsByRadius(double range_meters, double lat);
// The bounding box of a shape into bounds; 0 when bounds is NULL.
int geohashBoundingBox(GeoShape *shape, double *bounds);
// The cells covering a shape; fills shape->bounds.
GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape);

// A cell number as a 52-bit score.
GeoHashFix52Bits geohashAlign52Bits(const GeoHashBits hash);

// Haversine distance in metres between two points given in degrees.
double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d);
// Stores the distance; 1 when it is not greater than radius.
int geohashGetDistanceIfInRadius(double x1, double y1, double x2, double y2, double radius, double *distance);
int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius,
                                      double *distance);
// 1, with the distance between center (x1, y1) and point (x2, y2) stored,
// when the point's east-west leg is at most width / 2 and its north-south
// leg at most height / 2 (metres); else 0.
int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2,
                                    double y2, double *distance);
