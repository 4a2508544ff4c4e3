// ASCII sparklines for LATENCY GRAPH.

#include "server/process/sparkline.h"

#include <cmath>
#include <cstring>

#include "foundation/zmalloc.h"

// Collects samples with their running minimum and maximum, then draws them as text appended to an
// sds string. A sequence is created, filled one sample at a time, rendered and freed. Rendering
// cuts it into chunks, turns each value into a vertical step and picks a character per cell, with
// three steps to a row. Heights use the range of the whole sequence, so chunks can be compared
// with each other.
static const char charset[] = "_-`";
static const char charset_fill[] = "_o#";
static const int charset_len = 3;

struct sequence *createSparklineSequence(void) {
    struct sequence *seq = (struct sequence *)zmalloc(sizeof(*seq));
    seq->length = 0;
    seq->labels = 0;
    seq->samples = NULL;
    seq->min = 0.0;
    seq->max = 0.0;
    return seq;
}

void sparklineSequenceAddSample(struct sequence *seq, double value, const char *label) {
    char *copy = (label == NULL || label[0] == '\0') ? NULL : zstrdup(label);
    if (seq->length == 0) {
        // The first sample replaces the initial zeros, which would otherwise stretch the range.
        seq->min = seq->max = value;
    } else {
        if (value < seq->min) seq->min = value;
        if (value > seq->max) seq->max = value;
    }
    seq->samples = (struct sample *)zrealloc(seq->samples, sizeof(struct sample) * (seq->length + 1));
    seq->samples[seq->length].value = value;
    seq->samples[seq->length].label = copy;
    seq->length++;
    if (copy) seq->labels++;
}

// Labels go first, as they are reachable only through the samples array.
void freeSparklineSequence(struct sequence *seq) {
    for (int j = 0; j < seq->length; j++) zfree(seq->samples[j].label);
    zfree(seq->samples);
    zfree(seq);
}

sds sparklineRenderRange(sds output, struct sequence *seq, int rows, int offset, int len, int flags) {
    double relmax = seq->max - seq->min;
    int steps = charset_len * rows;
    char *row = (char *)zmalloc((size_t)len + 1);
    const char *chars = (flags & SPARKLINE_FILL) ? charset_fill : charset;

    if (flags & SPARKLINE_LOG_SCALE) {
        // With all values equal this stays 0, and the division below gives NaN.
        relmax = log(relmax + 1);
    } else if (relmax == 0) {
        relmax = 1;
    }

    // The step of every column: 0 at the minimum, steps - 1 at the maximum.
    int *colstep = (int *)zmalloc(sizeof(int) * ((size_t)len + 1));
    for (int j = 0; j < len; j++) {
        double rel = seq->samples[j + offset].value - seq->min;
        if (flags & SPARKLINE_LOG_SCALE) rel = log(rel + 1);
        // Truncated as an integer step would be, but clamped while still a
        // double: a latency of billions of milliseconds times the steps does
        // not fit an int.
        double scaled = floor(rel * steps) / relmax;
        // The maximum lands on steps and is pulled down to the top step. NaN fails both
        // comparisons and becomes 0, so it is never cast to int.
        colstep[j] = scaled >= steps ? steps - 1 : (scaled > 0 ? (int)scaled : 0);
    }

    for (int r = 0; r < rows; r++) {
        memset(row, ' ', (size_t)len);
        for (int j = 0; j < len; j++) {
            // Position of the step within this row, top row first. With 2 rows, step 3 gives index
            // 0 in the top row and 3 in the bottom one, which is filled with '|' or left blank.
            int index = colstep[j] - (rows - r - 1) * charset_len;
            if (index >= 0 && index < charset_len) {
                row[j] = chars[index];
            } else if ((flags & SPARKLINE_FILL) && index >= charset_len) {
                row[j] = '|';
            }
        }
        output = sdscatlen(output, row, (size_t)len);
        output = sdscatlen(output, "\n", 1);
    }

    // Counts labels of the whole sequence, so a chunk without labels still gets the blank row.
    if (seq->labels) {
        memset(row, ' ', (size_t)len);
        output = sdscatlen(output, row, (size_t)len);
        output = sdscatlen(output, "\n", 1);
        // Labels run downwards, one character per row, until every label of
        // the range is used up.
        for (size_t k = 0;; k++) {
            int any = 0;
            memset(row, ' ', (size_t)len);
            for (int j = 0; j < len; j++) {
                const char *label = seq->samples[j + offset].label;
                if (label && strlen(label) > k) {
                    row[j] = label[k];
                    any = 1;
                }
            }
            // Leaves before appending, so no empty row follows the longest label.
            if (!any) break;
            output = sdscatlen(output, row, (size_t)len);
            output = sdscatlen(output, "\n", 1);
        }
    }
    zfree(colstep);
    zfree(row);
    return output;
}

sds sparklineRender(sds output, struct sequence *seq, int columns, int rows, int flags) {
    // columns must be above zero, or j never advances. 25 samples at 10 columns give chunks of 10,
    // 10 and 5.
    for (int j = 0; j < seq->length; j += columns) {
        int sublen = (seq->length - j) < columns ? (seq->length - j) : columns;
        if (j != 0) output = sdscatlen(output, "\n", 1);
        output = sparklineRenderRange(output, seq, rows, j, sublen, flags);
    }
    return output;
}
