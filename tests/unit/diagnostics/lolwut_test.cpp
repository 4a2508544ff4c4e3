// LOLWUT's canvas and version-5 drawing, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diagnostics/lolwut.h"
#include "foundation/sds.h"

namespace {

std::string squares(long cols, long per_row, long per_col) {
    sds s = lolwutSquaresText(cols, per_row, per_col);
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

// The drawing part: everything before the credit line.
std::string drawing(const std::string &text) { return text.substr(0, text.find("\nAfter Georg Nees")); }

TEST(Lolwut, BrailleEncoding) {
    char out[3];
    brailleEncode(0x0b, out);
    EXPECT_EQ(std::string(out, 3), "\xe2\xa0\x8b");
    brailleEncode(0xff, out);
    EXPECT_EQ(std::string(out, 3), "\xe2\xa3\xbf");
}

TEST(Lolwut, CanvasIgnoresPixelsOutside) {
    lolwutCanvas *c = canvasCreate(3, 2, 0);
    canvasSetPixel(c, -1, 0, 1);
    canvasSetPixel(c, 3, 0, 1);
    canvasSetPixel(c, 0, 2, 1);
    canvasDrawLine(c, -2, 1, 5, 1, 2);
    EXPECT_EQ(canvasGetPixel(c, 0, 0), 0);
    EXPECT_EQ(canvasGetPixel(c, 2, 1), 2);
    EXPECT_EQ(canvasGetPixel(c, 7, 7), 0);
    canvasFree(c);
}

TEST(Lolwut, SmallestDrawing) {
    std::string s = squares(1, 1, 1);
    EXPECT_EQ(s.substr(0, 5), "\xe2\xa0\x8b\n\n");
    EXPECT_NE(s.find("Keldo ver. "), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
    // Out-of-range parameters are clamped, never refused.
    EXPECT_EQ(squares(0, 0, 0), s);
    EXPECT_EQ(squares(-5, -1, -100), s);
}

TEST(Lolwut, TwoByTwoSquaresExactly) {
    const char *expected =
        "\xe2\xa0\x80\xe2\xa1\xa4\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa1\xa4\xe2\xa0\xa4"
        "\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa1\x84\n"
        "\xe2\xa0\x80\xe2\xa1\x87\xe2\xa0\x80\xe2\xa0\x80\xe2\xa0\x80\xe2\xa1\x87\xe2\xa0\x80"
        "\xe2\xa0\x80\xe2\xa0\x80\xe2\xa1\x87\n"
        "\xe2\xa0\x80\xe2\xa1\xa7\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa1\xa7\xe2\xa0\xa4"
        "\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa1\x87\n"
        "\xe2\xa0\x80\xe2\xa1\x87\xe2\xa0\x80\xe2\xa0\x80\xe2\xa0\x80\xe2\xa1\x87\xe2\xa0\x80"
        "\xe2\xa0\x80\xe2\xa0\x80\xe2\xa1\x87\n"
        "\xe2\xa0\x80\xe2\xa0\xa7\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa0\xa7\xe2\xa0\xa4"
        "\xe2\xa0\xa4\xe2\xa0\xa4\xe2\xa0\x87\n";
    EXPECT_EQ(drawing(squares(10, 2, 2)), expected);
}

TEST(Lolwut, CanvasIsCappedForWideTallGrids) {
    // 1000 columns of one square per row and 200 rows would be a canvas of
    // 2000 x 399204 pixels: the rows are clamped to stay under the cap.
    std::string s = squares(1000, 1, 200);
    size_t lines = 0;
    for (char ch : drawing(s))
        if (ch == '\n') lines++;
    EXPECT_LE((lines + 1) * 4 * 2000, (size_t)LOLWUT_MAX_PIXELS + 4 * 2000);
    // 5000 columns behave like 1000 (same random draws).
    srand(7);
    std::string wide = squares(5000, 8, 12);
    srand(7);
    EXPECT_EQ(wide, squares(1000, 8, 12));
}

} // namespace
