// The geohash library: encoding limits and bit layout, decoding back within
// half a cell, neighbours wrapping at the edges, the step estimate, the
// covering cells of a search, and distances.

#include <gtest/gtest.h>

#include <cmath>

#include "types/geohash.h"

namespace {

TEST(Geohash, EncodingLimitsAndLayout) {
    GeoHashBits h;
    EXPECT_EQ(geohashEncodeWGS84(0, 85.06, 26, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(180.1, 0, 26, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(-180.1, 0, 26, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(0, -85.06, 26, &h), 0);
    // NaN compares false with both limits, so a test for values beyond them would not catch it.
    EXPECT_EQ(geohashEncodeWGS84(NAN, 0, 26, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(0, 0, 0, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(0, 0, 33, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(0, 0, 26, NULL), 0);
    // Latitude 0 lies inside the range 0 to 0, so a bounds check cannot refuse it. The range has
    // no width to scale a coordinate by, so the range itself must be rejected.
    GeoHashRange zero = {0, 0}, lon = {-180, 180};
    EXPECT_EQ(geohashEncode(&lon, &zero, 0, 0, 26, &h), 0);

    // (0, 0): the top bit of each index, bits 51 (longitude) and 50.
    ASSERT_EQ(geohashEncodeWGS84(0, 0, 26, &h), 1);
    EXPECT_EQ(h.step, 26);
    // Zero is the middle of both ranges, so each 26-bit index is 2^25. Interleaved, bit 25 of the
    // longitude goes to 2 * 25 + 1 = 51 and bit 25 of the latitude to 2 * 25 = 50.
    EXPECT_EQ(geohashAlign52Bits(h), (1ULL << 51) | (1ULL << 50));
    ASSERT_EQ(geohashEncodeWGS84(2.5, 48.5, 26, &h), 1);
    EXPECT_EQ(geohashAlign52Bits(h), 3663776078704214ULL);
    // A coarser step aligns to the same high bits.
    GeoHashBits coarse;
    ASSERT_EQ(geohashEncodeWGS84(2.5, 48.5, 10, &coarse), 1);
    // Step 10 yields 20 bits, which alignment shifts left by 52 - 20 = 32, so the low 32 bits are
    // zero.
    EXPECT_EQ(geohashAlign52Bits(coarse), geohashAlign52Bits(h) & ~((1ULL << 32) - 1));
    // The upper edge at step 32 stays defined.
    ASSERT_EQ(geohashEncodeWGS84(180, GEO_LAT_MAX, 32, &h), 1);
    // The first argument fills the even bits and the second the odd ones. Swapping them would
    // change every score.
    EXPECT_EQ(interleave64(0xffffffff, 0), 0x5555555555555555ULL);
    EXPECT_EQ(interleave64(0, 0xffffffff), 0xaaaaaaaaaaaaaaaaULL);
}

TEST(Geohash, DecodeWithinHalfACell) {
    // The last two points test the edges: 179.99 and -180 fall in the outermost columns, and 85.05
    // is just below the latitude limit.
    const double points[][2] = {{0, 0}, {2.5, 48.5}, {-122.27652, 37.805186}, {179.99, -85}, {-180, 85.05}};
    for (auto &p : points) {
        GeoHashBits h;
        ASSERT_EQ(geohashEncodeWGS84(p[0], p[1], 26, &h), 1);
        GeoHashArea area;
        ASSERT_EQ(geohashDecodeWGS84(h, &area), 1);
        // The bounds are compared inclusively because a point can sit exactly on a cell border, as
        // 0, 0 does.
        EXPECT_LE(area.longitude.min, p[0]);
        EXPECT_GE(area.longitude.max, p[0]);
        EXPECT_LE(area.latitude.min, p[1]);
        EXPECT_GE(area.latitude.max, p[1]);
        double xy[2];
        ASSERT_EQ(geohashDecodeToLongLatWGS84(h, xy), 1);
        // The tolerance is one whole cell, 360 / 2^26 or about 0.0000054 degrees of longitude. The
        // decoded center is at most half of that away, which leaves room for rounding.
        EXPECT_NEAR(xy[0], p[0], 360.0 / (1 << 26));
        EXPECT_NEAR(xy[1], p[1], 170.1 / (1 << 26));
    }
    // Bits and step both zero mark an empty hash, which both decoders refuse by returning 0.
    GeoHashBits zero = {0, 0};
    double xy[2];
    EXPECT_EQ(geohashDecodeToLongLatWGS84(zero, xy), 0);
    GeoHashArea area;
    EXPECT_EQ(geohashDecodeWGS84(zero, &area), 0);
}

TEST(Geohash, NeighboursAndWrapping) {
    GeoHashBits h;
    // Step 8 splits each axis into 256 cells, 360 / 256 = 1.40625 degrees wide. Longitude 10 falls
    // in column 135, from 9.84375 to 11.25, far from any edge, so no neighbour wraps here.
    ASSERT_EQ(geohashEncodeWGS84(10, 10, 8, &h), 1);
    GeoHashNeighbors n;
    geohashNeighbors(&h, &n);
    GeoHashArea c, e, w, no, s, ne, sw;
    geohashDecodeWGS84(h, &c);
    geohashDecodeWGS84(n.east, &e);
    geohashDecodeWGS84(n.west, &w);
    geohashDecodeWGS84(n.north, &no);
    geohashDecodeWGS84(n.south, &s);
    geohashDecodeWGS84(n.north_east, &ne);
    geohashDecodeWGS84(n.south_west, &sw);
    // Touching cells share a border, so one coordinate must meet the center cell's edge while the
    // other stays aligned with it. Diagonal neighbours meet it on both axes.
    EXPECT_DOUBLE_EQ(e.longitude.min, c.longitude.max);
    EXPECT_DOUBLE_EQ(e.latitude.min, c.latitude.min);
    EXPECT_DOUBLE_EQ(w.longitude.max, c.longitude.min);
    EXPECT_DOUBLE_EQ(no.latitude.min, c.latitude.max);
    EXPECT_DOUBLE_EQ(no.longitude.min, c.longitude.min);
    EXPECT_DOUBLE_EQ(s.latitude.max, c.latitude.min);
    EXPECT_DOUBLE_EQ(ne.longitude.min, c.longitude.max);
    EXPECT_DOUBLE_EQ(ne.latitude.min, c.latitude.max);
    EXPECT_DOUBLE_EQ(sw.longitude.max, c.longitude.min);
    EXPECT_DOUBLE_EQ(sw.latitude.max, c.latitude.min);
    // A neighbour must carry the step of its center, as the bits alone do not tell the size of a
    // cell.
    EXPECT_EQ(n.east.step, 8);

    // The east neighbour of the easternmost cell is the westernmost one.
    ASSERT_EQ(geohashEncodeWGS84(179.9, 0, 8, &h), 1);
    // 179.9 is in column 255, and 255 + 1 wraps to 0 within the 8 bits.
    geohashNeighbors(&h, &n);
    geohashDecodeWGS84(n.east, &e);
    EXPECT_DOUBLE_EQ(e.longitude.min, -180);
    ASSERT_EQ(geohashEncodeWGS84(-179.9, 0, 8, &h), 1);
    // The reverse case: column 0 minus one becomes 255, the column that ends at 180.
    geohashNeighbors(&h, &n);
    geohashDecodeWGS84(n.west, &w);
    EXPECT_DOUBLE_EQ(w.longitude.max, 180);
    // And north of the northernmost row is the southernmost.
    ASSERT_EQ(geohashEncodeWGS84(0, 85, 8, &h), 1);
    geohashNeighbors(&h, &n);
    geohashDecodeWGS84(n.north, &no);
    EXPECT_DOUBLE_EQ(no.latitude.min, GEO_LAT_MIN);
}

TEST(Geohash, StepsByRadius) {
    EXPECT_EQ(geohashEstimateStepsByRadius(0, 0), 26);
    EXPECT_EQ(geohashEstimateStepsByRadius(MERCATOR_MAX, 0), 1);
    EXPECT_EQ(geohashEstimateStepsByRadius(1e9, 0), 1);
    // A smaller radius allows finer cells, up to the cap: 1 metre gives step 24, and 0.001 metres
    // is held at 26.
    EXPECT_EQ(geohashEstimateStepsByRadius(1, 0), 24);
    EXPECT_EQ(geohashEstimateStepsByRadius(0.001, 0), 26);
    // The step at a low latitude is the baseline, so the checks below state how far it drops and
    // not a fixed step. Towards the poles a cell spans fewer metres from east to west, so the
    // cells must be coarser: one step at 70 degrees, two at 85.
    uint8_t at10 = geohashEstimateStepsByRadius(1000, 10);
    EXPECT_EQ(geohashEstimateStepsByRadius(1000, 70), at10 - 1);
    EXPECT_EQ(geohashEstimateStepsByRadius(1000, -70), at10 - 1);
    EXPECT_EQ(geohashEstimateStepsByRadius(1000, 85), at10 - 2);
    EXPECT_EQ(geohashEstimateStepsByRadius(INFINITY, 0), 1);
}

TEST(Geohash, CoveringCellsHoldEveryPointOfTheShape) {
    // Points on a grid around the center: every one inside the shape lies
    // in the center cell or a non-zero neighbour.
    struct Shape {
        int type;
        double lon, lat, a, b; // radius, or width and height (km)
    };
    // The centers are chosen for awkward places: 0, 0 is a corner shared by four cells, 179.9 lies
    // beside the date line, and 75 degrees is far enough north for a narrow column.
    const Shape shapes[] = {
        {CIRCULAR_TYPE, 2.35, 48.85, 5, 0},   {CIRCULAR_TYPE, 0, 0, 100, 0},
        {CIRCULAR_TYPE, 179.9, 0, 50, 0},     {RECTANGLE_TYPE, 13.4, 52.5, 30, 10},
        {RECTANGLE_TYPE, -70, -60, 200, 400}, {CIRCULAR_TYPE, 10, 75, 20, 0},
    };
    for (const Shape &sh : shapes) {
        GeoShape shape = {};
        shape.type = sh.type;
        shape.xy[0] = sh.lon;
        shape.xy[1] = sh.lat;
        // Factor from the shape's unit to metres; 1000 makes the sizes in the table kilometres.
        shape.conversion = 1000;
        if (sh.type == CIRCULAR_TYPE) {
            shape.t.radius = sh.a;
        } else {
            shape.t.r.width = sh.a;
            shape.t.r.height = sh.b;
        }
        // This call also fills shape.bounds, which the grid below is built from: west, south, east
        // and north, in that order.
        GeoHashRadius r = geohashCalculateAreasByShapeWGS84(&shape);
        EXPECT_LE(shape.bounds[0], sh.lon);
        EXPECT_GE(shape.bounds[2], sh.lon);
        GeoHashBits cells[9] = {r.hash,
                                r.neighbors.north,
                                r.neighbors.south,
                                r.neighbors.east,
                                r.neighbors.west,
                                r.neighbors.north_east,
                                r.neighbors.north_west,
                                r.neighbors.south_east,
                                r.neighbors.south_west};
        for (int i = -20; i <= 20; i++) {
            for (int j = -20; j <= 20; j++) {
                // 20 steps of a fortieth reach half the box's width, so i = -20 and i = 20 land on
                // its edges when the center is in the middle.
                double lon = sh.lon + i * (shape.bounds[2] - shape.bounds[0]) / 40;
                double lat = sh.lat + j * (shape.bounds[3] - shape.bounds[1]) / 40;
                // The circle at 179.9 reaches past the date line, where the encoder refuses the
                // longitude: 180.2 has to become -179.8.
                if (lon > 180) lon -= 360;
                double d;
                bool inside =
                    sh.type == CIRCULAR_TYPE
                        ? geohashGetDistanceIfInRadiusWGS84(sh.lon, sh.lat, lon, lat, sh.a * 1000, &d)
                        : geohashGetDistanceIfInRectangle(sh.a * 1000, sh.b * 1000, sh.lon, sh.lat, lon, lat,
                                                          &d);
                // The corners of the bounding box lie outside a circle, and the cells need not
                // cover them.
                if (!inside) continue;
                GeoHashBits p;
                ASSERT_EQ(geohashEncodeWGS84(lon, lat, 26, &p), 1);
                uint64_t score = geohashAlign52Bits(p);
                bool covered = false;
                for (auto &cell : cells) {
                    // A zeroed neighbour was dropped from the search. Taken as a range it would
                    // run from 0 to 1 << 52 and cover every score, so the test could not fail.
                    if (cell.bits == 0 && cell.step == 0) continue;
                    // The scores in a cell run from its aligned bits up to, but not including,
                    // those of bits + 1. At step 1, bits 2 cover 2 << 50 up to 3 << 50.
                    GeoHashBits next = {cell.bits + 1, cell.step};
                    if (score >= geohashAlign52Bits(cell) && score < geohashAlign52Bits(next)) covered = true;
                }
                EXPECT_TRUE(covered) << sh.lon << "," << sh.lat << " point " << lon << "," << lat;
            }
        }
    }
}

TEST(Geohash, Distances) {
    // The factor is pi / 180, so this is the length of one degree of arc on the sphere. It holds
    // along a meridian and along the equator, which the next two checks use.
    double one_degree = EARTH_RADIUS_IN_METERS * 0.017453292519943295;
    EXPECT_NEAR(geohashGetDistance(0, 0, 0, 1), one_degree, 1e-6);
    EXPECT_NEAR(geohashGetDistance(0, 0, 1, 0), one_degree, 1e-6);
    EXPECT_EQ(geohashGetDistance(5, 5, 5, 5), 0);
    double d = 0;
    // A point exactly on the radius counts as inside.
    double r = geohashGetDistance(0, 0, 0, 1);
    EXPECT_EQ(geohashGetDistanceIfInRadius(0, 0, 0, 1, r, &d), 1);
    EXPECT_EQ(d, r);
    // One millimetre less puts the same point outside.
    EXPECT_EQ(geohashGetDistanceIfInRadius(0, 0, 0, 1, r - 0.001, &d), 0);
    // Box legs: each at most half the width or height.
    EXPECT_EQ(geohashGetDistanceIfInRectangle(2 * one_degree + 1, 1, 0, 0, 1, 0, &d), 1);
    EXPECT_NEAR(d, one_degree, 1e-6);
    // Half of 2 * one_degree - 1 is half a metre short of the point, and the huge other side
    // cannot make up for it.
    EXPECT_EQ(geohashGetDistanceIfInRectangle(2 * one_degree - 1, 1e9, 0, 0, 1, 0, &d), 0);
    EXPECT_EQ(geohashGetDistanceIfInRectangle(1e9, 2 * one_degree - 1, 0, 0, 0, 1, &d), 0);
}

} // namespace
