#pragma once
// LOLWUT: computer-generated art chosen by the server version, drawn on a
// small pixel canvas. Version 5 draws a grid of squares that grow more
// disordered towards the bottom, in braille characters; version 6 a random
// city skyline in three grey tones, in ANSI colours; any other version
// answers the version line only.

#include "server/net/client.h"

// A pixel canvas: one byte per pixel (a colour index), row-major,
// pixel (x, y) at x + y * width.
struct lolwutCanvas {
    int width;
    int height;
    char *pixels;
};

// The most pixels one drawing may allocate; larger requests are clamped.
#define LOLWUT_MAX_PIXELS (4 * 1024 * 1024)

// New canvas with every pixel set to color (caller frees with canvasFree).
lolwutCanvas *canvasCreate(int width, int height, int color);
void canvasFree(lolwutCanvas *canvas);
// Setting outside the canvas is ignored; reading outside gives 0.
void canvasSetPixel(lolwutCanvas *canvas, int x, int y, int color);
int canvasGetPixel(lolwutCanvas *canvas, int x, int y);
// Bresenham line from (x1, y1) to (x2, y2), both ends included.
void canvasDrawLine(lolwutCanvas *canvas, int x1, int y1, int x2, int y2, int color);
// A square of the given side centred at (x, y), rotated by angle radians.
void canvasDrawSquare(lolwutCanvas *canvas, int x, int y, float size, float angle, int color);

// The three UTF-8 bytes of the braille character U+2800 + byte.
void brailleEncode(int byte, char *output);

// The version-5 drawing of columns console columns with squares_per_row x
// squares_per_col squares, as text (caller frees with sdsfree). Draws with
// rand() from the third row on.
sds lolwutSquaresText(long columns, long squares_per_row, long squares_per_col);

void lolwutCommand(client *c);
void lolwutVersionReply(client *c);
// The version-5 and version-6 drawings with their parameters in argv[1..].
// LOLWUT itself never moves argv to hide its VERSION pair: the vector is
// read while replies are added (a client closed for its output limits is
// described for the log then).
void lolwutSquaresCommand(client *c);
void lolwutSkylineCommand(client *c);
