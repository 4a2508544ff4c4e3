// Geo commands: GEOADD, GEOPOS, GEODIST, GEOHASH, GEORADIUS and
// GEORADIUSBYMEMBER with their read-only forms, GEOSEARCH and
// GEOSEARCHSTORE. A geo index is a plain sorted set whose scores are 52-bit
// geohash cell numbers (geohash.h); a search scans the score ranges of the
// cells covering its shape and keeps the points inside it.

#include <cmath>
#include <cstring>
#include <strings.h>

#include "foundation/dict.h"
#include "foundation/pqsort.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "types/geohash.h"
#include "types/zset/t_zset.h"

// One point found by a search. member is owned by the point until it is
// handed to a reply or a stored set.
struct geoPoint {
    // Degrees decoded from the score, so this is the center of a step-26 cell rather than the
    // exact position a user passed in.
    double longitude;
    double latitude;
    double dist; // metres when found; in the user's unit once replied or stored
    // The source set's score, kept unchanged so that WITHHASH can print it and STORE can build a
    // set that is itself a geo index.
    double score;
    // NULL once handed over, which is how geoArrayFree knows that the string has a new owner.
    char *member;
};

// The points of one search; the capacity starts at 8 and doubles.
struct geoArray {
    geoPoint *array;
    // Capacity in points, not bytes. used never exceeds it, and a zeroed array starts with both at
    // 0 and no allocation.
    size_t buckets;
    size_t used;
};

#define SORT_NONE 0
#define SORT_ASC 1
#define SORT_DESC 2

// georadiusGeneric flags.
#define RADIUS_COORDS (1 << 0)
#define RADIUS_MEMBER (1 << 1)
#define RADIUS_NOSTORE (1 << 2)
#define GEOSEARCH (1 << 3)
// Passed together with GEOSEARCH, never alone, so code that treats the two differently has to test
// this bit first.
#define GEOSEARCHSTORE (1 << 4)

// ---------------------------------------------------------------------------
// Point arrays.

static geoArray *geoArrayCreate(void) { return (geoArray *)zcalloc(sizeof(geoArray)); }

// Returns an uninitialised slot that already counts as used. The caller must fill every field,
// member above all, since geoArrayFree frees whatever it holds. The pointer is good only until the
// next append, which may move the array.
static geoPoint *geoArrayAppend(geoArray *ga) {
    if (ga->used == ga->buckets) {
        // Capacity runs 0, 8, 16, 32: the ninth append finds used == buckets == 8 and grows the
        // array to 16.
        ga->buckets = ga->buckets == 0 ? 8 : ga->buckets * 2;
        ga->array = (geoPoint *)zrealloc(ga->array, sizeof(geoPoint) * ga->buckets);
    }
    geoPoint *gp = ga->array + ga->used;
    ga->used++;
    return gp;
}

// Frees the members nobody took over, such as the points beyond COUNT. Replied or stored points
// carry a NULL member by now, so their strings are left alone.
static void geoArrayFree(geoArray *ga) {
    for (size_t i = 0; i < ga->used; i++) sdsfree(ga->array[i].member);
    zfree(ga->array);
    zfree(ga);
}

// ---------------------------------------------------------------------------
// Scores, arguments and replies.

// The center of the step-26 cell a score stands for. 0 for a score no
// encoding produces (negative, NaN, or 2^54 and above: an index is at most
// 2^26 per coordinate), so that any number stored in a sorted set is safe
// to decode.
static int decodeGeohash(double bits, double *xy) {
    // Written as a negated range test because every comparison with NaN is false, so NaN is
    // refused too. The check must come before the cast, as converting an out-of-range double to
    // uint64_t is undefined. A fraction is cut off: 5.7 decodes as cell 5.
    if (!(bits >= 0 && bits < 18014398509481984.0)) return 0;
    GeoHashBits hash = {(uint64_t)bits, GEO_STEP_MAX};
    return geohashDecodeToLongLatWGS84(hash, xy);
}

// Reads longitude and latitude from argv[0] and argv[1] into xy.
static int extractLongLatOrReply(client *c, robj **argv, double *xy) {
    for (int i = 0; i < 2; i++) {
        if (getDoubleFromObjectOrReply(c, argv[i], xy + i, NULL) != C_OK) return C_ERR;
    }
    // Stated as what is allowed and then negated, so a NaN coordinate would fail the test as well.
    // The latitude limits come from the geohash constants, not from -90..90.
    if (!(xy[0] >= GEO_LONG_MIN && xy[0] <= GEO_LONG_MAX && xy[1] >= GEO_LAT_MIN && xy[1] <= GEO_LAT_MAX)) {
        addReplyErrorFormat(c, "-ERR invalid longitude,latitude pair %f,%f\r\n", xy[0], xy[1]);
        return C_ERR;
    }
    return C_OK;
}

// The coordinates of a member of the geo index zobj.
static int longLatFromMember(robj *zobj, robj *member, double *xy) {
    // C_ERR covers two cases that callers do not tell apart: the member is not in the set, or its
    // score is no decodable cell. No reply is sent here, so the caller has to send one.
    double score = 0;
    if (zsetScore(zobj, (sds)member->ptr, &score) == C_ERR) return C_ERR;
    if (!decodeGeohash(score, xy)) return C_ERR;
    return C_OK;
}

// Metres per unit, or -1 after replying for an unknown unit (the words are
// compared case-sensitively).
static double extractUnitOrReply(client *c, robj *unit) {
    // Every known unit yields a positive factor, which lets callers take any negative result as
    // "error already replied".
    const char *u = (const char *)unit->ptr;
    if (!strcmp(u, "m")) return 1;
    if (!strcmp(u, "km")) return 1000;
    if (!strcmp(u, "ft")) return 0.3048;
    if (!strcmp(u, "mi")) return 1609.34;
    addReplyError(c, "unsupported unit provided. please use m, km, ft, mi");
    return -1;
}

// A radius and its unit from argv[0] and argv[1].
static int extractDistanceOrReply(client *c, robj **argv, double *conversion, double *radius) {
    // The outputs are written only after both the number and the unit have been accepted, so a
    // failed call leaves *conversion and *radius as they were. The radius stays in the user's
    // unit; it is multiplied by the conversion when points are tested.
    double distance;
    if (getDoubleFromObjectOrReply(c, argv[0], &distance, "need numeric radius") != C_OK) return C_ERR;
    if (distance < 0) {
        addReplyError(c, "radius cannot be negative");
        return C_ERR;
    }
    double to_meters = extractUnitOrReply(c, argv[1]);
    if (to_meters < 0) return C_ERR;
    *radius = distance;
    *conversion = to_meters;
    return C_OK;
}

// A box's width, height and unit from argv[0..2].
static int extractBoxOrReply(client *c, robj **argv, double *conversion, double *width, double *height) {
    // As with the radius, nothing is stored through the pointers until all three arguments are
    // valid, and both sides stay in the user's unit.
    double h, w;
    if (getDoubleFromObjectOrReply(c, argv[0], &w, "need numeric width") != C_OK) return C_ERR;
    if (getDoubleFromObjectOrReply(c, argv[1], &h, "need numeric height") != C_OK) return C_ERR;
    if (h < 0 || w < 0) {
        addReplyError(c, "height or width cannot be negative");
        return C_ERR;
    }
    double to_meters = extractUnitOrReply(c, argv[2]);
    if (to_meters < 0) return C_ERR;
    *conversion = to_meters;
    *width = w;
    *height = h;
    return C_OK;
}

// A distance as a bulk string with four decimals.
static void addReplyDoubleDistance(client *c, double d) {
    char dbuf[128];
    int dlen = snprintf(dbuf, sizeof(dbuf), "%.4f", d);
    addReplyBulkCBuffer(c, dbuf, dlen);
}

// ---------------------------------------------------------------------------
// Searching.

// Keeps the point of this score when it lies inside the shape (the array
// then owns member); C_ERR when it does not (member stays the caller's).
static int geoAppendIfWithinShape(geoArray *ga, GeoShape *shape, double score, sds member) {
    // The shape tests below fill in distance, in metres from the shape's center. It becomes the
    // sort key and, after division by the conversion, the replied distance.
    double distance = 0, xy[2];
    if (!decodeGeohash(score, xy)) return C_ERR;
    // The shape's size is scaled to metres here: a radius of 2 with unit km is tested as 2 * 1000
    // = 2000.
    if (shape->type == CIRCULAR_TYPE) {
        if (!geohashGetDistanceIfInRadiusWGS84(shape->xy[0], shape->xy[1], xy[0], xy[1],
                                               shape->t.radius * shape->conversion, &distance))
            return C_ERR;
    } else {
        if (!geohashGetDistanceIfInRectangle(shape->t.r.width * shape->conversion,
                                             shape->t.r.height * shape->conversion, shape->xy[0],
                                             shape->xy[1], xy[0], xy[1], &distance))
            return C_ERR;
    }
    // Appended only after every test has passed, because a slot cannot be given back and each one
    // counts as a result.
    geoPoint *gp = geoArrayAppend(ga);
    gp->longitude = xy[0];
    gp->latitude = xy[1];
    gp->dist = distance;
    gp->member = member;
    gp->score = score;
    return C_OK;
}

// Offers every member scored in [min, max) to the shape; stops once limit
// points (0: no limit) are in the array. Returns the points added.
static int geoGetPointsInRange(robj *zobj, double min, double max, GeoShape *shape, geoArray *ga,
                               unsigned long limit) {
    // The last two fields make min inclusive and max exclusive. max is the first score of the next
    // cell, so including it would report a member there under the wrong cell.
    zrangespec range = {min, max, 0, 1};
    // The array may already hold points of earlier cells; the difference at the end gives this
    // range's share.
    size_t origincount = ga->used;
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr, *sptr;
        unsigned char *vstr = NULL;
        unsigned int vlen = 0;
        long long vlong = 0;
        // No member falls in the range, so there is no score entry to step to.
        if ((eptr = zzlFirstInRange(zl, &range)) == NULL) return 0;
        sptr = ziplistNext(zl, eptr);
        while (eptr) {
            // A ziplist holds each member entry followed by its score entry; eptr and sptr walk
            // the two in step, in ascending score order, so the first score past max ends the
            // scan.
            double score = zzlGetScore(sptr);
            if (!zslValueLteMax(score, &range)) break;
            ziplistGet(eptr, &vstr, &vlen, &vlong);
            // The ziplist may keep a member such as "42" as an integer. ziplistGet then leaves
            // vstr NULL and sets vlong, and the text is rebuilt from the number.
            sds member = vstr ? sdsnewlen(vstr, vlen) : sdsfromlonglong(vlong);
            // On C_ERR the copy still belongs to this loop and must be freed here; on success the
            // array owns it.
            if (geoAppendIfWithinShape(ga, shape, score, member) == C_ERR) sdsfree(member);
            // Compares the whole array, not just this range, with the limit: with a limit of 5 and
            // 3 points from earlier cells, the scan stops after adding 2 more.
            if (ga->used && limit && ga->used >= limit) break;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zset *zs = (zset *)zobj->ptr;
        zskiplistNode *ln = zslFirstInRange(zs->zsl, &range);
        while (ln) {
            if (!zslValueLteMax(ln->score, &range)) break;
            // The skiplist node keeps its own string, so the point gets a copy that can later be
            // given to a reply or another set without touching the source.
            sds member = sdsdup(ln->ele);
            if (geoAppendIfWithinShape(ga, shape, ln->score, member) == C_ERR) sdsfree(member);
            if (ga->used && limit && ga->used >= limit) break;
            // Level 0 links every node in score order, so following it misses no member of the
            // range.
            ln = ln->level[0].forward;
        }
    }
    return (int)(ga->used - origincount);
}

// The points of one cell.
static int membersOfGeoHashBox(robj *zobj, GeoHashBits hash, geoArray *ga, GeoShape *shape,
                               unsigned long limit) {
    // The cell's scores run from its own aligned value up to that of the next cell at the same
    // step. For a step-26 cell with number b this is [b, b + 1), a single whole score. hash was
    // passed by value, so the increment does not reach the caller's neighbour list.
    GeoHashFix52Bits min = geohashAlign52Bits(hash);
    hash.bits++;
    GeoHashFix52Bits max = geohashAlign52Bits(hash);
    return geoGetPointsInRange(zobj, (double)min, (double)max, shape, ga, limit);
}

// The points of the center cell and its useful neighbours.
static int membersOfAllNeighbors(robj *zobj, const GeoHashRadius *n, GeoShape *shape, geoArray *ga,
                                 unsigned long limit) {
    // The center cell comes first, so a search limited by ANY takes points from it before looking
    // at the surrounding ones.
    GeoHashBits neighbors[9] = {n->hash,
                                n->neighbors.north,
                                n->neighbors.south,
                                n->neighbors.east,
                                n->neighbors.west,
                                n->neighbors.north_east,
                                n->neighbors.north_west,
                                n->neighbors.south_east,
                                n->neighbors.south_west};
    int count = 0, last_processed = 0;
    for (int i = 0; i < 9; i++) {
        // A cell with both fields 0 marks a neighbour that was ruled out. Both must be tested,
        // since bits 0 with a nonzero step is a real cell.
        if (neighbors[i].bits == 0 && neighbors[i].step == 0) continue;
        // Large radii make neighbours coincide: scan such a cell once.
        if (last_processed && neighbors[i].bits == neighbors[last_processed].bits &&
            neighbors[i].step == neighbors[last_processed].step)
            continue;
        // Leaves the remaining cells unscanned once an earlier one has filled the limit.
        if (ga->used && limit && ga->used >= limit) break;
        count += membersOfGeoHashBox(zobj, neighbors[i], ga, shape, limit);
        last_processed = i;
    }
    return count;
}

// Orders by comparison instead of returning the difference: as an int, a gap of 0.4 metres would
// be cut to 0 and count as equal.
static int sortGeoPointAsc(const void *a, const void *b) {
    const geoPoint *gpa = (const geoPoint *)a, *gpb = (const geoPoint *)b;
    if (gpa->dist == gpb->dist) return 0;
    return gpa->dist > gpb->dist ? 1 : -1;
}

// The mirror of sortGeoPointAsc, farthest point first; equal distances again compare as 0.
static int sortGeoPointDesc(const void *a, const void *b) {
    const geoPoint *gpa = (const geoPoint *)a, *gpb = (const geoPoint *)b;
    if (gpa->dist == gpb->dist) return 0;
    return gpa->dist > gpb->dist ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Commands.

enum : uint64_t { GEOADD_NX = 1 << 0, GEOADD_XX = 1 << 1, GEOADD_CH = 1 << 2 };
// Each row holds the word, its flag, the flags it may not be combined with, and the number of
// arguments after it. NX and XX name each other, so the pair is refused in either order.
static const cmdOption geoaddOptions[] = {
    {"NX", GEOADD_NX, GEOADD_XX, 0},
    {"XX", GEOADD_XX, GEOADD_NX, 0},
    {"CH", GEOADD_CH, 0, 0},
};

// GEOADD key [NX|XX] [CH] longitude latitude member ...: runs as ZADD with
// the computed scores, and is propagated as that ZADD.
void geoaddCommand(client *c) {
    cmdOptions opts;
    cmdOptStatus st = cmdOptionsParse(c->argv, c->argc, 2, geoaddOptions,
                                      sizeof(geoaddOptions) / sizeof(geoaddOptions[0]), true, &opts);
    // Index of the first argument that is not an option, where the longitude, latitude, member
    // triples begin. What remains must divide evenly by 3.
    int longidx = opts.next;
    if (st != CMDOPT_OK || (c->argc - longidx) % 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    int elements = (c->argc - longidx) / 3;
    // Each triple shrinks to a score and a member. "GEOADD key NX lon lat m" has argc 6 and
    // longidx 3, giving 1 element and 3 + 1 * 2 = 5 arguments: "zadd key NX score m".
    int argc = longidx + elements * 2; // ZADD key [options] score member ...
    // Zeroed on purpose: when a later triple turns out to be invalid, the cleanup loop relies on
    // unfilled slots being NULL.
    robj **argv = (robj **)zcalloc(argc * sizeof(robj *));
    argv[0] = createRawStringObject("zadd", 4);
    // The key and the options go over as they are. Each shared object gains a reference, because
    // the new vector releases one per slot, as the error path shows.
    for (int i = 1; i < longidx; i++) {
        argv[i] = c->argv[i];
        incrRefCount(argv[i]);
    }
    for (int i = 0; i < elements; i++) {
        double xy[2];
        // A bad pair anywhere abandons the whole command before ZADD runs, so no earlier triple is
        // added. The error has already been replied.
        if (extractLongLatOrReply(c, (c->argv + longidx) + (i * 3), xy) == C_ERR) {
            for (int j = 0; j < argc; j++) {
                if (argv[j]) decrRefCount(argv[j]);
            }
            zfree(argv);
            return;
        }
        GeoHashBits hash;
        geohashEncodeWGS84(xy[0], xy[1], GEO_STEP_MAX, &hash);
        GeoHashFix52Bits bits = geohashAlign52Bits(hash);
        // The 52-bit cell number is written as a decimal integer, which a double score holds
        // exactly.
        robj *score = createObject(OBJ_STRING, sdsfromlonglong((long long)bits));
        robj *val = c->argv[longidx + i * 3 + 2];
        argv[longidx + i * 2] = score;
        argv[longidx + 1 + i * 2] = val;
        incrRefCount(val);
    }
    // Hands argv over to the client, which is why it is not freed here. This has to happen before
    // zaddCommand, which is passed only the client and reads its arguments from there.
    replaceClientCommandVector(c, argc, argv);
    zaddCommand(c);
}

// The option words of the searches. The GEORADIUS family takes STORE and
// STOREDIST with a key (not the read-only forms); GEOSEARCH takes the FROM
// and BY words, and GEOSEARCHSTORE a bare STOREDIST.
enum : uint64_t {
    // One bit per word, so the parser can collect the words seen in a single mask and test
    // conflicts with one AND.
    GO_WITHDIST = 1 << 0,
    GO_WITHHASH = 1 << 1,
    GO_WITHCOORD = 1 << 2,
    GO_ANY = 1 << 3,
    GO_ASC = 1 << 4,
    GO_DESC = 1 << 5,
    GO_COUNT = 1 << 6,
    GO_STORE = 1 << 7,
    GO_STOREDIST = 1 << 8,
    GO_FROMMEMBER = 1 << 9,
    GO_FROMLONLAT = 1 << 10,
    GO_BYRADIUS = 1 << 11,
    GO_BYBOX = 1 << 12,
};
// Shared by all four tables below. ASC and DESC list no conflicts, so both may be given and the
// later one wins.
#define GEO_COMMON_OPTIONS                                                                                   \
    {"WITHDIST", GO_WITHDIST, 0, 0}, {"WITHHASH", GO_WITHHASH, 0, 0}, {"WITHCOORD", GO_WITHCOORD, 0, 0},     \
        {"ANY", GO_ANY, 0, 0}, {"ASC", GO_ASC, 0, 0}, {"DESC", GO_DESC, 0, 0}, {                             \
        "COUNT", GO_COUNT, 0, 1                                                                              \
    }
// Each pair of alternatives names the other as a conflict. The argument counts include the unit:
// BYRADIUS takes radius and unit, BYBOX width, height and unit.
#define GEO_SEARCH_OPTIONS                                                                                   \
    {"FROMMEMBER", GO_FROMMEMBER, GO_FROMLONLAT, 1}, {"FROMLONLAT", GO_FROMLONLAT, GO_FROMMEMBER, 2},        \
        {"BYRADIUS", GO_BYRADIUS, GO_BYBOX, 2}, {                                                            \
        "BYBOX", GO_BYBOX, GO_BYRADIUS, 3                                                                    \
    }
static const cmdOption georadiusOptions[] = {
    GEO_COMMON_OPTIONS, {"STORE", GO_STORE, 0, 1}, {"STOREDIST", GO_STOREDIST, 0, 1}};
// Without STORE and STOREDIST in the table, the read-only commands reject those words as syntax
// errors.
static const cmdOption georadiusRoOptions[] = {GEO_COMMON_OPTIONS};
static const cmdOption geosearchOptions[] = {GEO_COMMON_OPTIONS, GEO_SEARCH_OPTIONS};
// STOREDIST takes no argument here, as the destination is already the command's first key.
static const cmdOption geosearchstoreOptions[] = {
    GEO_COMMON_OPTIONS, GEO_SEARCH_OPTIONS, {"STOREDIST", GO_STOREDIST, 0, 0}};

// Shared body of the radius and search commands. It reads the fixed arguments chosen by flags,
// then the options, and only then looks for points, so an argument error leaves the keyspace
// unchanged. The points found are sorted and cut to COUNT, then either replied or stored under
// storekey.
static void georadiusGeneric(client *c, int srcKeyIndex, int flags) {
    robj *storekey = NULL;
    int storedist = 0;

    robj *zobj = lookupKeyRead(c->db, c->argv[srcKeyIndex]);
    if (zobj != NULL && checkType(c, zobj, OBJ_ZSET)) return;

    // The fixed arguments.
    GeoShape shape = {};
    // Index of the first option word. The radius and its unit sit just before it: "GEORADIUS key
    // lon lat radius unit" gives 6, so they are argv[4] and argv[5].
    int base_args;
    if (flags & RADIUS_COORDS) {
        base_args = 6;
        shape.type = CIRCULAR_TYPE;
        if (extractLongLatOrReply(c, c->argv + 2, shape.xy) == C_ERR) return;
        if (extractDistanceOrReply(c, c->argv + base_args - 2, &shape.conversion, &shape.t.radius) != C_OK)
            return;
    } else if ((flags & RADIUS_MEMBER) && !zobj) {
        // The reply is empty anyway; the options are still checked.
        base_args = 5;
    } else if (flags & RADIUS_MEMBER) {
        // "GEORADIUSBYMEMBER key member radius unit": the options start at 5 and the distance is
        // in argv[3] and argv[4].
        base_args = 5;
        shape.type = CIRCULAR_TYPE;
        if (longLatFromMember(zobj, c->argv[2], shape.xy) == C_ERR) {
            addReplyError(c, "could not decode requested zset member");
            return;
        }
        if (extractDistanceOrReply(c, c->argv + base_args - 2, &shape.conversion, &shape.t.radius) != C_OK)
            return;
    } else if (flags & GEOSEARCH) {
        // GEOSEARCHSTORE has the destination in argv[1] and the source in argv[2], so its options
        // start one place later. The center and shape of both search commands come from the
        // options.
        if (flags & GEOSEARCHSTORE) {
            base_args = 3;
            storekey = c->argv[1];
        } else {
            base_args = 2;
        }
    } else {
        addReplyError(c, "Unknown georadius search type");
        return;
    }

    // The options, left to right.
    const cmdOption *table;
    size_t ntable;
    if (flags & GEOSEARCHSTORE) {
        table = geosearchstoreOptions;
        ntable = sizeof(geosearchstoreOptions) / sizeof(geosearchstoreOptions[0]);
    } else if (flags & GEOSEARCH) {
        table = geosearchOptions;
        ntable = sizeof(geosearchOptions) / sizeof(geosearchOptions[0]);
    } else if (flags & RADIUS_NOSTORE) {
        table = georadiusRoOptions;
        ntable = sizeof(georadiusRoOptions) / sizeof(georadiusRoOptions[0]);
    } else {
        table = georadiusOptions;
        ntable = sizeof(georadiusOptions) / sizeof(georadiusOptions[0]);
    }
    int withdist = 0, withhash = 0, withcoords = 0, any = 0;
    int sort = SORT_NONE;
    // 0 stands for "no COUNT given"; the parser refuses 0 and negative values, so the two cannot
    // be confused.
    long long count = 0;
    uint64_t seen = 0;
    for (int i = base_args; i < c->argc; i++) {
        const cmdOption *opt = cmdOptionFind(table, ntable, c->argv[i]);
        // Covers an unknown word, a conflict with an earlier one, and missing arguments. With argc
        // 8 and COUNT at index 7, 8 - 7 - 1 = 0 arguments remain where 1 is needed. Conflict masks
        // do not include the word itself, so a repeated option passes and its last value counts.
        if (opt == NULL || (seen & opt->conflicts) || c->argc - i - 1 < opt->nargs) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        seen |= opt->flag;
        // May point just past the last argument; it is read only by options whose nargs was
        // checked above.
        robj **val = c->argv + i + 1;
        switch (opt->flag) {
            case GO_WITHDIST: withdist = 1; break;
            case GO_WITHHASH: withhash = 1; break;
            case GO_WITHCOORD: withcoords = 1; break;
            case GO_ANY: any = 1; break;
            case GO_ASC: sort = SORT_ASC; break;
            case GO_DESC: sort = SORT_DESC; break;
            case GO_COUNT:
                if (getLongLongFromObjectOrReply(c, val[0], &count, NULL) != C_OK) return;
                if (count <= 0) {
                    addReplyError(c, "COUNT must be > 0");
                    return;
                }
                break;
            // STORE and STOREDIST both set the key and the mode, so when both are given the later
            // one decides each of them.
            case GO_STORE:
                storekey = val[0];
                storedist = 0;
                break;
            case GO_STOREDIST:
                // The GEORADIUS form names its key here. The GEOSEARCHSTORE form has no argument
                // and keeps the destination taken from argv[1].
                if (opt->nargs) storekey = val[0];
                storedist = 1;
                break;
            case GO_FROMMEMBER:
                // With a missing source there is no member to look up; the option still counts as
                // seen, and the command ends below as an empty search.
                if (zobj && longLatFromMember(zobj, val[0], shape.xy) == C_ERR) {
                    addReplyError(c, "could not decode requested zset member");
                    return;
                }
                break;
            case GO_FROMLONLAT:
                if (extractLongLatOrReply(c, val, shape.xy) == C_ERR) return;
                break;
            case GO_BYRADIUS:
                if (extractDistanceOrReply(c, val, &shape.conversion, &shape.t.radius) != C_OK) return;
                shape.type = CIRCULAR_TYPE;
                break;
            case GO_BYBOX:
                if (extractBoxOrReply(c, val, &shape.conversion, &shape.t.r.width, &shape.t.r.height) != C_OK)
                    return;
                shape.type = RECTANGLE_TYPE;
                break;
        }
        // Skips the option's own arguments, so a member that happens to be called "ASC" is not
        // read as an option.
        i += opt->nargs;
    }

    // GEOSEARCHSTORE always has a storekey, so this also bars the WITH words there although its
    // table accepts them.
    if (storekey && (withdist || withhash || withcoords)) {
        addReplyError(
            c, "STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options");
        return;
    }
    // Only the absence of both words is left to detect here; giving both was already refused as a
    // conflict in the loop.
    if ((flags & GEOSEARCH) && !(seen & (GO_FROMMEMBER | GO_FROMLONLAT))) {
        addReplyErrorFormat(c, "exactly one of FROMMEMBER or FROMLONLAT can be specified for %s",
                            (char *)c->argv[0]->ptr);
        return;
    }
    if ((flags & GEOSEARCH) && !(seen & (GO_BYRADIUS | GO_BYBOX))) {
        addReplyErrorFormat(c, "exactly one of BYRADIUS and BYBOX can be specified for %s",
                            (char *)c->argv[0]->ptr);
        return;
    }
    if (any && !count) {
        addReplyError(c, "the ANY argument requires COUNT argument");
        return;
    }

    // A missing source: nothing found.
    if (zobj == NULL) {
        if (storekey) {
            // Storing an empty result means removing the destination. The modification is
            // signalled and counted only if a key was really there.
            if (dbDelete(c->db, storekey)) {
                signalModifiedKey(c, c->db, storekey);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
                server.dirty++;
            }
            addReply(c, shared.czero);
        } else {
            addReply(c, shared.emptyarray);
        }
        return;
    }

    GeoHashRadius georadius = geohashCalculateAreasByShapeWGS84(&shape);
    geoArray *ga = geoArrayCreate();
    // Only ANY may stop the scan early. A plain COUNT needs every matching point, because the
    // nearest ones can turn up in the last cell scanned.
    membersOfAllNeighbors(zobj, &georadius, &shape, ga, any ? (unsigned long)count : 0);

    // With a storekey an empty result must go on, since the old destination still has to be
    // deleted.
    if (ga->used == 0 && storekey == NULL) {
        geoArrayFree(ga);
        addReply(c, shared.emptyarray);
        return;
    }

    long result_length = (long)ga->used;
    // With 10 points found, COUNT 3 returns 3, while COUNT 20 or no COUNT returns all 10.
    long returned_items = (count == 0 || result_length < count) ? result_length : (long)count;
    long option_length = 0;

    // COUNT alone means the nearest ones.
    if (count != 0 && sort == SORT_NONE && !any) sort = SORT_ASC;
    // The length check also keeps returned_items - 1 from becoming -1 when a storing search found
    // nothing.
    if (sort != SORT_NONE && result_length > 0) {
        int (*sort_gp_callback)(const void *a, const void *b) =
            sort == SORT_ASC ? sortGeoPointAsc : sortGeoPointDesc;
        // When all points are returned a full sort is needed. Otherwise only the leading part must
        // be in order: for 3 of 1000 points, pqsort settles indexes 0 to 2 and leaves the rest
        // unordered.
        if (returned_items == result_length)
            qsort(ga->array, result_length, sizeof(geoPoint), sort_gp_callback);
        else
            pqsort(ga->array, result_length, sizeof(geoPoint), sort_gp_callback, 0, returned_items - 1);
    }

    if (storekey == NULL) {
        if (withdist) option_length++;
        if (withcoords) option_length++;
        if (withhash) option_length++;
        addReplyArrayLen(c, returned_items);
        for (long i = 0; i < returned_items; i++) {
            geoPoint *gp = ga->array + i;
            // Converts from metres only after sorting, and only for the points returned: 1500 with
            // unit km becomes 1.5.
            gp->dist /= shape.conversion;
            // Without WITH options each item is the bare member; otherwise it is an array of the
            // member plus one entry per option. The entries follow in the fixed order distance,
            // hash, coordinates, whatever order the words were given in.
            if (option_length) addReplyArrayLen(c, option_length + 1);
            addReplyBulkSds(c, gp->member);
            // The reply now owns the string, so clearing the pointer keeps geoArrayFree from
            // freeing it a second time.
            gp->member = NULL;
            if (withdist) addReplyDoubleDistance(c, gp->dist);
            if (withhash) addReplyLongLong(c, (long long)gp->score);
            if (withcoords) {
                addReplyArrayLen(c, 2);
                addReplyHumanLongDouble(c, gp->longitude);
                addReplyHumanLongDouble(c, gp->latitude);
            }
        }
    } else {
        // An empty result creates no set, so it falls to the branch below that deletes the
        // destination.
        if (returned_items) {
            robj *zobj_store = createZsetObject();
            zset *zs = (zset *)zobj_store->ptr;
            size_t maxelelen = 0, totelelen = 0;
            for (long i = 0; i < returned_items; i++) {
                geoPoint *gp = ga->array + i;
                gp->dist /= shape.conversion;
                // With STOREDIST the stored set is ranked by distance in the user's unit and no
                // longer holds cell numbers; without it the result can be searched like any geo
                // index.
                double score = storedist ? gp->dist : gp->score;
                size_t elelen = sdslen(gp->member);
                // The longest and the total member length are gathered along the way for the
                // ziplist decision after the loop.
                if (maxelelen < elelen) maxelelen = elelen;
                totelelen += elelen;
                // The skiplist node and the dict entry share one member string, and the dict value
                // points at the score inside the node. The node must therefore exist first.
                // dictAdd refuses a key already present, so each member may occur only once among
                // the points.
                zskiplistNode *znode = zslInsert(zs->zsl, score, gp->member);
                if (dictAdd(zs->dict, gp->member, &znode->score) != DICT_OK)
                    _serverAssert("dictAdd(zs->dict,gp->member,&znode->score) == DICT_OK", __FILE_NAME__,
                                  __LINE__);
                gp->member = NULL;
            }
            zsetConvertToZiplistIfNeeded(zobj_store, maxelelen, totelelen);
            setKey(c, c->db, storekey, zobj_store);
            // Drops this function's own reference after setKey has placed the set in the database.
            decrRefCount(zobj_store);
            notifyKeyspaceEvent(NOTIFY_ZSET, flags & GEOSEARCH ? "geosearchstore" : "georadiusstore",
                                storekey, c->db->id);
            server.dirty += returned_items;
        } else if (dbDelete(c->db, storekey)) {
            signalModifiedKey(c, c->db, storekey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
            server.dirty++;
        }
        addReplyLongLong(c, returned_items);
    }
    geoArrayFree(ga);
}

void georadiusCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS); }

void georadiusbymemberCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER); }

void georadiusRoCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS | RADIUS_NOSTORE); }

void georadiusbymemberRoCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER | RADIUS_NOSTORE); }

void geosearchCommand(client *c) { georadiusGeneric(c, 1, GEOSEARCH); }

// The source is at index 2 because argv[1] names the destination.
void geosearchstoreCommand(client *c) { georadiusGeneric(c, 2, GEOSEARCH | GEOSEARCHSTORE); }

// GEOHASH key member ...: the standard 11-character geohash of each member
// (null for a missing one), computed over latitudes of -90..90.
void geohashCommand(client *c) {
    static const char *geoalphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    // The length is announced first, so every member must produce exactly one element, a null
    // included.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double score, xy[2];
        if (!zobj || zsetScore(zobj, (sds)c->argv[j]->ptr, &score) == C_ERR || !decodeGeohash(score, xy)) {
            addReplyNull(c);
            continue;
        }
        // Scores are encoded over the index's own latitude limits, so their bits cannot be printed
        // directly. The decoded position is encoded again over the standard ranges.
        GeoHashRange r[2];
        GeoHashBits hash;
        r[0].min = -180;
        r[0].max = 180;
        r[1].min = -90;
        r[1].max = 90;
        geohashEncode(&r[0], &r[1], xy[0], xy[1], 26, &hash);

        char buf[12];
        // Takes five bits per character from the top of the 52: i = 0 shifts by 47, i = 9 by 2. At
        // i = 10 the shift would be 52 - 55 = -3, which is undefined, hence the special case.
        for (int i = 0; i < 11; i++) {
            // The eleventh character has no bits left: always index 0.
            int idx = i == 10 ? 0 : (int)((hash.bits >> (52 - ((i + 1) * 5))) & 0x1f);
            buf[i] = geoalphabet[idx];
        }
        buf[11] = '\0';
        addReplyBulkCBuffer(c, buf, 11);
    }
}

// GEOPOS key member ...: [longitude, latitude] per member, or a null array.
void geoposCommand(client *c) {
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double score, xy[2];
        if (!zobj || zsetScore(zobj, (sds)c->argv[j]->ptr, &score) == C_ERR || !decodeGeohash(score, xy)) {
            // A null array rather than a plain null, because a found member yields an array at
            // this place.
            addReplyNullArray(c);
            continue;
        }
        addReplyArrayLen(c, 2);
        addReplyHumanLongDouble(c, xy[0]);
        addReplyHumanLongDouble(c, xy[1]);
    }
}

// GEODIST key member1 member2 [unit]: the distance, or null when a member is
// missing.
void geodistCommand(client *c) {
    // Metres unless a unit is given. The unit is checked before the key is looked up, so a wrong
    // one is an error even when the key does not exist.
    double to_meter = 1;
    if (c->argc == 5) {
        to_meter = extractUnitOrReply(c, c->argv[4]);
        if (to_meter < 0) return;
    } else if (c->argc > 5) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp]);
    if (zobj == NULL || checkType(c, zobj, OBJ_ZSET)) return;

    // Two longitude, latitude pairs in a row: the first member at index 0, the second at index 2.
    double score1, score2, xyxy[4];
    if (zsetScore(zobj, (sds)c->argv[2]->ptr, &score1) == C_ERR ||
        zsetScore(zobj, (sds)c->argv[3]->ptr, &score2) == C_ERR || !decodeGeohash(score1, xyxy) ||
        !decodeGeohash(score2, xyxy + 2)) {
        addReplyNull(c);
        return;
    }
    // The distance comes in metres and is divided by the unit's size: 1500 metres in km is replied
    // as "1.5000".
    addReplyDoubleDistance(c, geohashGetDistance(xyxy[0], xyxy[1], xyxy[2], xyxy[3]) / to_meter);
}
