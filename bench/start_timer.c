// Times whole runs of programs without a shell in between: each run is
// started with posix_spawn and waited for, the programs take turns so that
// drift in the machine's speed reaches all of them alike, and the median of
// each is printed in microseconds, one line per program.
//
// Usage: bench_start_timer RUNS -- PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]...
// Standard output and error of the programs go to /dev/null.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUNS -- PROGRAM [ARGS...] [-- PROGRAM [ARGS...]]...\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    char** programs[32];
    int count = 0;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0 && count < 32 && i + 1 < argc) {
            argv[i] = NULL;  // ends the previous program's arguments
            programs[count++] = &argv[i + 1];
        }
    }
    if (runs <= 0 || count == 0) {
        fprintf(stderr, "%s: nothing to run\n", argv[0]);
        return 2;
    }
    double* times = calloc((size_t)count * (size_t)runs, sizeof *times);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < runs; r++) {
        for (int p = 0; p < count; p++) {
            pid_t pid;
            int status;
            const double start = now();
            if (posix_spawn(&pid, programs[p][0], &actions, NULL, programs[p], environ) != 0 ||
                waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "%s: %s did not run to success\n", argv[0], programs[p][0]);
                return 1;
            }
            times[p * runs + r] = now() - start;
        }
    }
    for (int p = 0; p < count; p++) {
        qsort(times + p * runs, (size_t)runs, sizeof *times, compare);
        printf("%.1f\n", times[p * runs + runs / 2]);
    }
    free(times);
    return 0;
}
