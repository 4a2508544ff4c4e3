// LOLWUT (see lolwut.h).

#include "diagnostics/lolwut.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// ---------------------------------------------------------------------------
// Canvas.

lolwutCanvas *canvasCreate(int width, int height, int color) {
    lolwutCanvas *canvas = (lolwutCanvas *)zmalloc(sizeof(*canvas));
    canvas->width = width;
    canvas->height = height;
    // One byte per pixel, row after row, so (x, y) sits at x + y * width. Widening before the
    // multiplication keeps the product out of int range limits.
    canvas->pixels = (char *)zmalloc((size_t)width * (size_t)height);
    memset(canvas->pixels, color, (size_t)width * (size_t)height);
    return canvas;
}

void canvasFree(lolwutCanvas *canvas) {
    // The pixels go first, because their pointer is read from the canvas itself.
    zfree(canvas->pixels);
    zfree(canvas);
}

void canvasSetPixel(lolwutCanvas *canvas, int x, int y, int color) {
    // Clipping here lets drawing code pass coordinates beyond the edges, as turned squares and
    // buildings starting left of column 0 do.
    if (x < 0 || x >= canvas->width || y < 0 || y >= canvas->height) return;
    canvas->pixels[x + y * canvas->width] = (char)color;
}

int canvasGetPixel(lolwutCanvas *canvas, int x, int y) {
    // Reading outside gives 0, which the braille renderer relies on when the height is not a
    // multiple of four.
    if (x < 0 || x >= canvas->width || y < 0 || y >= canvas->height) return 0;
    return canvas->pixels[x + y * canvas->width];
}

// Bresenham's algorithm in integers, with both end points drawn. From (0,0) to (3,1), dx is 3, dy
// is 1 and err starts at 2, and the pixels are (0,0), (1,0), (2,1) and (3,1).
void canvasDrawLine(lolwutCanvas *canvas, int x1, int y1, int x2, int y2, int color) {
    int dx = abs(x2 - x1), dy = abs(y2 - y1);
    int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int err = dx - dy;
    while (1) {
        canvasSetPixel(canvas, x1, y1, color);
        if (x1 == x2 && y1 == y2) break;
        // Taken once per step so that both tests below see the same error; when both pass, the
        // step is diagonal.
        int e2 = err * 2;
        if (e2 > -dy) {
            err -= dy;
            x1 += sx;
        }
        if (e2 < dx) {
            err += dx;
            y1 += sy;
        }
    }
}

void canvasDrawSquare(lolwutCanvas *canvas, int x, int y, float size, float angle, int color) {
    int px[4], py[4];
    // The half diagonal of a square of this side.
    size /= 1.4142135623;
    size = round(size);
    // Corners lie 45 degrees off the axes, so angle 0 gives level sides. A side of 10 has a half
    // diagonal of 7.07, rounded to 7, and its corners land 5 pixels from the centre in x and y.
    float k = angle + (float)M_PI / 4;
    for (int j = 0; j < 4; j++) {
        px[j] = (int)round(sin(k) * size + x);
        py[j] = (int)round(cos(k) * size + y);
        k += (float)M_PI / 2;
    }
    // The modulo joins the fourth corner back to the first and closes the outline.
    for (int j = 0; j < 4; j++) canvasDrawLine(canvas, px[j], py[j], px[(j + 1) % 4], py[(j + 1) % 4], color);
}

// The byte, 0 to 255, selects one of the 256 patterns from U+2800 on. For 0xFF the code is 0x28FF
// and the output E2 A3 BF. No terminating zero is written, so callers must append exactly three
// bytes.
void brailleEncode(int byte, char *output) {
    int code = 0x2800 + byte;
    // Three-byte UTF-8: 1110xxxx 10xxxxxx 10xxxxxx.
    output[0] = (char)(0xE0 | (code >> 12));
    output[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    output[2] = (char)(0x80 | (code & 0x3F));
}

// ---------------------------------------------------------------------------
// Version 5: a grid of squares after Georg Nees' "Schotter".

// Renders the canvas two pixels wide and four high per braille character.
static sds renderCanvasBraille(lolwutCanvas *canvas) {
    sds text = sdsempty();
    for (int y = 0; y < canvas->height; y += 4) {
        for (int x = 0; x < canvas->width; x += 2) {
            int byte = 0;
            // The bits follow Unicode's braille dot numbering: the upper three dots of the left
            // column, then of the right, and the bottom row last. A lit left column alone gives
            // 0x01 + 0x02 + 0x04 + 0x40 = 0x47.
            if (canvasGetPixel(canvas, x, y)) byte |= 0x01;
            if (canvasGetPixel(canvas, x, y + 1)) byte |= 0x02;
            if (canvasGetPixel(canvas, x, y + 2)) byte |= 0x04;
            if (canvasGetPixel(canvas, x + 1, y)) byte |= 0x08;
            if (canvasGetPixel(canvas, x + 1, y + 1)) byte |= 0x10;
            if (canvasGetPixel(canvas, x + 1, y + 2)) byte |= 0x20;
            if (canvasGetPixel(canvas, x, y + 3)) byte |= 0x40;
            if (canvasGetPixel(canvas, x + 1, y + 3)) byte |= 0x80;
            char unicode[3];
            brailleEncode(byte, unicode);
            text = sdscatlen(text, unicode, 3);
        }
        if (y != canvas->height - 1) text = sdscatlen(text, "\n", 1);
    }
    return text;
}

static lolwutCanvas *drawSquareGrid(int cols, int squares_per_row, int squares_per_col) {
    // A braille character is two pixels wide, so 66 columns make 132 pixels. Less padding of 2 on
    // each side, 8 squares per row get a side of 16, and 12 rows need a height of 196.
    int canvas_width = cols * 2;
    int padding = canvas_width > 4 ? 2 : 0;
    float square_side = (float)(canvas_width - padding * 2) / squares_per_row;
    // Clamp the rows so the canvas stays within LOLWUT_MAX_PIXELS: wide
    // canvases of few, tall squares would otherwise reach a gigabyte.
    long max_height = LOLWUT_MAX_PIXELS / canvas_width;
    // Rows are dropped one at a time until the height fits, but one always remains. With 1000
    // columns and a single square per row the side is 1996, so 12 rows would be 23956 pixels high.
    while (squares_per_col > 1 && (long)(square_side * squares_per_col + padding * 2) > max_height)
        squares_per_col--;
    // Squares much smaller than a pixel can truncate this to 0; the renderer then emits no rows.
    int canvas_height = (int)(square_side * squares_per_col + padding * 2);
    lolwutCanvas *canvas = canvasCreate(canvas_width, canvas_height, 0);

    for (int y = 0; y < squares_per_col; y++) {
        for (int x = 0; x < squares_per_row; x++) {
            // sx and sy are the centre of the cell, which is what canvasDrawSquare expects: with a
            // side of 16 the first square is centred on (10, 10).
            int sx = (int)(x * square_side + square_side / 2 + padding);
            int sy = (int)(y * square_side + square_side / 2 + padding);
            // The first two rows stay straight; from the third on each
            // square is turned and moved, more so further down.
            float angle = 0;
            if (y > 1) {
                // Each random amount reaches at most about y / squares_per_col, so disorder grows
                // with the row. In the last of 12 rows that is 11/12, or about 0.92 radians of
                // turn.
                float r1 = (float)rand() / (float)2147483648.0 / squares_per_col * y;
                float r2 = (float)rand() / (float)2147483648.0 / squares_per_col * y;
                float r3 = (float)rand() / (float)2147483648.0 / squares_per_col * y;
                // Separate coin flips let each square turn and shift in either direction.
                if (rand() % 2) r1 = -r1;
                if (rand() % 2) r2 = -r2;
                if (rand() % 2) r3 = -r3;
                angle = r1;
                // The shift is scaled to a third of the side: at most about 4.9 pixels for a side
                // of 16 in the last of 12 rows.
                sx = (int)(sx + r2 * square_side / 3);
                sy = (int)(sy + r3 * square_side / 3);
            }
            canvasDrawSquare(canvas, sx, sy, square_side, angle, 1);
        }
    }
    return canvas;
}

static long clampLong(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

sds lolwutSquaresText(long columns, long squares_per_row, long squares_per_col) {
    // The lower bound of 1 matters because drawSquareGrid divides by both the canvas width and the
    // squares per row. The upper bounds also make the int casts below lossless.
    columns = clampLong(columns, 1, 1000);
    squares_per_row = clampLong(squares_per_row, 1, 200);
    squares_per_col = clampLong(squares_per_col, 1, 200);
    lolwutCanvas *canvas = drawSquareGrid((int)columns, (int)squares_per_row, (int)squares_per_col);
    sds text = renderCanvasBraille(canvas);
    canvasFree(canvas);
    text = sdscatprintf(text, "\nAfter Georg Nees, Schotter (plotter drawing, 1968). Keldo ver. %s\n",
                        KELDO_VERSION);
    return text;
}

// Reads the optional numeric parameters args[0..nargs-1] into values
// (defaults kept for missing ones); false after replying the error of a bad
// one. The arguments are borrowed from c's vector, which stays as it is:
// while a reply is added the client may be described for the log, and that
// reads its vector.
static bool readParameters(client *c, robj **args, int nargs, long *values, int count) {
    for (int j = 0; j < count && j < nargs; j++) {
        // Arguments beyond count are ignored. Values parsed before a bad one have already been
        // stored, so a caller must give up on false rather than use them.
        if (getLongFromObjectOrReply(c, args[j], &values[j], NULL) != C_OK) return false;
    }
    return true;
}

static void squaresReply(client *c, robj **args, int nargs) {
    long params[3] = {66, 8, 12}; // columns, squares per row, squares per column
    // The error reply has already been added, so nothing more may be sent here.
    if (!readParameters(c, args, nargs, params, 3)) return;
    sds text = lolwutSquaresText(params[0], params[1], params[2]);
    addReplyVerbatim(c, text, sdslen(text), "txt");
    sdsfree(text);
}

// ---------------------------------------------------------------------------
// Version 6: a city skyline.

struct skyscraper {
    int xoff; // left edge
    int width;
    int height;
    int windows; // 1: draw windows
    int color;
};

static void drawSkyscraper(lolwutCanvas *canvas, skyscraper *si) {
    int starty = canvas->height - 1;
    int endy = canvas->height - si->height;
    // Painted from the ground up over whatever is there, so buildings drawn later cover earlier
    // ones.
    for (int y = starty; y >= endy; y--) {
        for (int x = si->xoff; x < si->xoff + si->width; x++) {
            // A narrower roof: only the inner pixels of the top row.
            if (y == endy && (x <= si->xoff + 1 || x >= si->xoff + si->width - 2)) continue;
            int color = si->color;
            if (si->windows && x > si->xoff + 1 && x < si->xoff + si->width - 2 && y > endy + 1 &&
                y < starty - 1) {
                int relx = x - (si->xoff + 1);
                int rely = y - (endy + 1);
                // Windows take relx 2 and 3, 6 and 7 and so on, in every second row. With xoff 0
                // that is x 3 and 4 lit, 5 and 6 wall, 7 and 8 lit.
                if ((relx / 2) % 2 && rely % 2) {
                    // Picks shade 1 or 2, drawing again if it equals the wall, where the window
                    // would vanish.
                    do { color = 1 + rand() % 2; } while (color == si->color);
                    // Windows are two pixels wide.
                    if (relx % 2) color = canvasGetPixel(canvas, x - 1, y);
                }
            }
            canvasSetPixel(canvas, x, y, color);
        }
    }
}

static void drawSkyline(lolwutCanvas *canvas) {
    skyscraper si;
    // Back layer.
    si.color = 2;
    si.windows = 0;
    // Starting at -10 lets a building be cut by the left edge. Moving on by only half a width
    // makes neighbours in this layer able to overlap. On a 20-row canvas the heights are 10 to 19.
    for (int x = -10; x < canvas->width;) {
        si.xoff = x + rand() % 8;
        si.width = 10 + rand() % 9;
        si.height = canvas->height / 2 + (rand() % canvas->height) / 2;
        drawSkyscraper(canvas, &si);
        x = si.xoff + si.width / 2;
    }
    // Middle layer.
    si.color = 1;
    for (int x = -10; x < canvas->width;) {
        si.xoff = x + rand() % 8;
        si.width = 10 + rand() % 9;
        si.height = canvas->height / 2 + (rand() % canvas->height) / 3;
        drawSkyscraper(canvas, &si);
        // The next building starts at least one column past this one, so this layer has gaps and
        // no overlaps. Heights on 20 rows are 10 to 16.
        x = si.xoff + si.width + 1;
    }
    // Front layer, with windows.
    si.color = 0;
    si.windows = 1;
    for (int x = -10; x < canvas->width;) {
        si.xoff = x + rand() % 8;
        si.width = 5 + rand() % 14;
        // Widths not divisible by 4 grow by their remainder modulo 3: 7 becomes 8 and 13 becomes
        // 14, while 9 stays 9.
        if (si.width % 4) si.width += si.width % 3;
        // The front layer is the lowest, 6 to 15 on 20 rows, so the layers behind can show above
        // it.
        si.height = canvas->height / 3 + (rand() % canvas->height) / 2;
        drawSkyscraper(canvas, &si);
        x = si.xoff + si.width + 5;
    }
}

static sds renderCanvasAnsi(lolwutCanvas *canvas) {
    // Indexed by pixel colour from dark to light: black, dark grey, light grey, white. Only the
    // background shows, since each pixel is printed as a space.
    static const char *codes[] = {"0;30;40m", "0;90;100m", "0;37;47m", "0;97;107m"};
    sds text = sdsempty();
    for (int y = 0; y < canvas->height; y++) {
        for (int x = 0; x < canvas->width; x++) {
            int color = canvasGetPixel(canvas, x, y);
            // Each pixel sets its colour and resets it, so no colour runs on into the newline or
            // the text after the picture. The mask keeps the index within the four entries.
            text = sdscatprintf(text, "\33[%s \33[0m", codes[color & 3]);
        }
        if (y != canvas->height - 1) text = sdscatlen(text, "\n", 1);
    }
    return text;
}

static void skylineReply(client *c, robj **args, int nargs) {
    long params[2] = {80, 20}; // columns, rows
    if (!readParameters(c, args, nargs, params, 2)) return;
    int cols = (int)clampLong(params[0], 1, 1000);
    // At least one row is required, because drawSkyline takes rand() modulo the canvas height.
    int rows = (int)clampLong(params[1], 1, 1000);
    // Filled with 3, the lightest shade, as the sky; the layers then go from 2 through 1 to 0,
    // darker towards the front.
    lolwutCanvas *canvas = canvasCreate(cols, rows, 3);
    drawSkyline(canvas);
    sds text = renderCanvasAnsi(canvas);
    canvasFree(canvas);
    text = sdscat(text, "\nDedicated to the 8 bit game developers of past and present.\n");
    text = sdscatprintf(text, "After an 8 bit city scene by an unknown pixel artist. Keldo ver. %s\n",
                        KELDO_VERSION);
    addReplyVerbatim(c, text, sdslen(text), "txt");
    sdsfree(text);
}

// No VERSION pair is looked for here, so the parameters start right after the command name.
void lolwutSquaresCommand(client *c) { squaresReply(c, c->argv + 1, c->argc - 1); }

void lolwutSkylineCommand(client *c) { skylineReply(c, c->argv + 1, c->argc - 1); }

// ---------------------------------------------------------------------------
// The command.

void lolwutVersionReply(client *c) {
    sds text = sdscatprintf(sdsempty(), "Keldo ver. %s\n", KELDO_VERSION);
    addReplyVerbatim(c, text, sdslen(text), "txt");
    sdsfree(text);
}

void lolwutCommand(client *c) {
    char vtext[32];
    // vtext decides which drawing is made: the server's own version, unless a VERSION pair
    // replaces it below.
    snprintf(vtext, sizeof(vtext), "%s", KELDO_VERSION);
    // The drawing's own parameters: after the command name, and after the
    // VERSION pair when there is one.
    int first = 1;
    // The pair needs its number: a lone "version" is left as an ordinary first parameter, which a
    // drawing then tries to read as a number.
    if (c->argc >= 3 && !strcasecmp((char *)c->argv[1]->ptr, "version")) {
        long ver;
        if (getLongFromObjectOrReply(c, c->argv[2], &ver, NULL) != C_OK) return;
        // A bare major number is given the same shape as a full version, so 5 becomes "5.0.0" and
        // one set of tests serves both.
        snprintf(vtext, sizeof(vtext), "%u.0.0", (unsigned int)ver);
        first = 3;
    }

    // Requiring a dot in second place keeps longer majors out: 50 becomes "50.0.0" and must not
    // match version 5.
    bool dot = vtext[1] == '.';
    // A minor starting with 9 counts towards the next major: 4.9 and 5.0 draw the squares, 5.9 and
    // 6.0 the skyline. Anything else, such as 7.0.0, gets the version line only.
    if ((vtext[0] == '4' && dot && vtext[2] == '9') || (vtext[0] == '5' && dot && vtext[2] != '9'))
        squaresReply(c, c->argv + first, c->argc - first);
    else if ((vtext[0] == '5' && dot && vtext[2] == '9') || (vtext[0] == '6' && dot && vtext[2] != '9'))
        skylineReply(c, c->argv + first, c->argc - first);
    else
        lolwutVersionReply(c);
}
