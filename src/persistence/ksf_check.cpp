// The snapshot checker mode. Not built yet: the report of a failed load
// prints nothing more.

#include <cstdio>
#include <cstdlib>

#include "persistence/ksf.h"

int ksfCheckMode = 0;
char *ksfFileBeingLoaded = NULL;

int keldoCheckKsfMain(int argc, char **argv, void *fp) {
    (void)argc;
    (void)argv;
    fprintf(stderr, "The snapshot file checker is not available in this build yet.\n");
    if (fp) return -1;
    exit(1);
}

void ksfCheckError(const char *fmt, ...) { (void)fmt; }

void ksfCheckFailedFile(char *filename) { (void)filename; }
