#pragma once
// The process title shown by ps, and the build information.

#include <cstdint>

// Takes over the memory of argv and environ so the title can be rewritten;
// the first thing main does.
void spt_init(int argc, char *argv[]);
// Writes a title of at most 255 characters; NULL writes the original argv[0].
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Expands proc-title-template with the title (argv[0] when NULL), trims
// blanks and sets it. 0, or -1 when the template does not expand.
int keldoSetProcTitle(const char *title);
// 1 when the template expands without error to a non-blank text.
int validateProcTitleTemplate(const char *tmpl);

// Build information.
const char *keldoGitSHA1(void);
const char *keldoGitDirty(void);
uint64_t keldoBuildId(void);
const char *keldoBuildIdString(void);
// 1 when the dirty-build text parses to a number above 0.
int keldoGitDirtyFlag(void);
