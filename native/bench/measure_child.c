/* velmora-bench-measure RESULT_FILE DIRECTORY OUTPUT PROGRAM [ARGUMENT ...]
 *
 * Runs PROGRAM in DIRECTORY ("-" keeps the current one) with standard output and standard error sent to
 * OUTPUT, and writes to RESULT_FILE one line: wall seconds, CPU seconds (user + system), peak resident KiB
 * and exit status (-1 when it did not exit normally).
 *
 * The bench starts every measured program through this small process rather than directly: the kernel
 * counts in a process's peak resident memory the memory of the process it was forked or spawned from, as it
 * was at the moment of exec, and the bench itself is much larger than some of the tools it measures. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval time) {
    return (double)time.tv_sec + (double)time.tv_usec / 1e6;
}

static double now(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fputs("usage: velmora-bench-measure RESULT_FILE DIRECTORY OUTPUT PROGRAM [ARGUMENT ...]\n", stderr);
        return 2;
    }
    const char* result_file = argv[1];
    const char* directory = argv[2];
    const char* output = argv[3];

    const double start = now();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(out, STDERR_FILENO) < 0 || (strcmp(directory, "-") != 0 && chdir(directory) != 0)) {
            _exit(127);
        }
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 1;
        }
    }
    const double wall = now() - start;

    FILE* result = fopen(result_file, "w");
    if (result == NULL) {
        perror(result_file);
        return 1;
    }
    fprintf(result, "%.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
            usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return fclose(result) == 0 ? 0 : 1;
}
