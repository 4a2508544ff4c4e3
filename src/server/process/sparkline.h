#pragma once
// ASCII sparklines: a sequence of samples (each with an optional label)
// drawn as rows of characters, labels written vertically below the graph.

#include "foundation/sds.h"

// Fill the area below the line ("_o#" plus "|") instead of drawing only the
// line ("_-`").
#define SPARKLINE_FILL 1
// Scale the values logarithmically.
#define SPARKLINE_LOG_SCALE 2

struct sample {
    double value;
    char *label; // NULL for no label
};

struct sequence {
    int length;
    int labels; // samples that have a label
    struct sample *samples;
    double min, max;
};

struct sequence *createSparklineSequence(void);
// Appends a sample; the label is copied (NULL or "" for none).
void sparklineSequenceAddSample(struct sequence *seq, double value, const char *label);
void freeSparklineSequence(struct sequence *seq);
// Appends the rendering of samples [offset, offset + len) to output and
// returns it: rows graph rows, then, when the sequence has labels, a blank
// row and the label rows.
sds sparklineRenderRange(sds output, struct sequence *seq, int rows, int offset, int len, int flags);
// The whole sequence in chunks of at most columns samples, separated by a
// newline.
sds sparklineRender(sds output, struct sequence *seq, int columns, int rows, int flags);
