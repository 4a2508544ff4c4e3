#pragma once
// The loading state the rest of the server sees while a dataset is read
// (INFO's loading fields, the -LOADING refusal, the module loading events):
// idle -> startLoading / startLoadingFile -> loading (loadingProgress) ->
// stopLoading -> idle. Main thread only.

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Starts the loading state for an input of total_bytes: loading = 1, the
// start time and total set, the blocking-operation state entered, the
// loading module event fired (sub-event from ksfflags: AOF preamble flag ->
// append-only file, replication flag -> replication, else snapshot).
void startLoading(size_t total_bytes, int ksfflags);
// startLoading with the file's size (0 when fstat fails).
void startLoadingFile(FILE *fp, char *filename, int ksfflags);
// loading_loaded_bytes = pos; refreshes the peak-memory statistic.
void loadingProgress(off_t pos);
// Leaves the loading state; fires the ended (success) or failed event. Our
// master's stream, which waits while a load runs, is queued to go on.
void stopLoading(int success);
