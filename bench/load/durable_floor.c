/* The least work of any store that answers a small upload only once its bytes and its name are on
 * stable storage: the W6 baseline "P0 durable". No HTTP, no parsing, no copy beyond one write.
 *
 * WORKERS threads, each in turn: creates a temporary file in DIR, writes the bytes of SOURCE to
 * it, flushes its data (fdatasync), renames it over the next of NAMES names ("n0001.bin" ...,
 * taken in turn by all workers), then waits for a flush of DIR (fsync) that began after its
 * rename. Those flushes are shared as group commit shares them: one runs at a time, and the
 * worker that starts the next one flushes for every rename made before it began. The workers run
 * for SECONDS, then the program prints one line of figures:
 *
 *   publications N seconds S cpu_s C p50_ms P p99_ms Q errors E
 *
 * cpu_s is the process's user + system time over the run (CLOCK_PROCESS_CPUTIME_ID); p50 and p99
 * are the latencies of one publication, from creating its file to the end of its folder's flush.
 *
 *   cc -O2 -pthread -o durable_floor durable_floor.c
 *   durable_floor DIR SOURCE NAMES WORKERS SECONDS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int dir_fd;
static const char* content;
static size_t content_size;
static unsigned names;
static atomic_uint next_name;
static atomic_int stop;
static atomic_ulong errors;

/* Group commit of the folder's flushes: flushes are numbered as they begin; `ended` is the last
 * one that has ended (they run one at a time). */
static pthread_mutex_t flush_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t flush_ended = PTHREAD_COND_INITIALIZER;
static uint64_t started, ended;
static int running, last_ok = 1;

static double now(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Returns once a flush of the folder that began after this call has ended; its outcome. */
static int flush_after_rename(void)
{
    pthread_mutex_lock(&flush_mutex);
    const uint64_t needed = started + 1;
    while (ended < needed) {
        if (running) {
            pthread_cond_wait(&flush_ended, &flush_mutex);
            continue;
        }
        const uint64_t mine = ++started;
        running = 1;
        pthread_mutex_unlock(&flush_mutex);
        const int ok = fsync(dir_fd) == 0;
        pthread_mutex_lock(&flush_mutex);
        running = 0;
        ended = mine;
        last_ok = ok;
        pthread_cond_broadcast(&flush_ended);
    }
    const int ok = last_ok;
    pthread_mutex_unlock(&flush_mutex);
    return ok;
}

struct worker {
    pthread_t thread;
    unsigned index;
    double* latencies;
    size_t count, capacity;
};

static int publish(const char* temp)
{
    const int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    char target[32];
    snprintf(target, sizeof target, "n%04u.bin", atomic_fetch_add(&next_name, 1) % names + 1);
    const int ok = write(fd, content, content_size) == (ssize_t)content_size &&
                   fdatasync(fd) == 0 && renameat(dir_fd, temp, dir_fd, target) == 0;
    close(fd);
    if (!ok) {
        unlinkat(dir_fd, temp, 0);
        return 0;
    }
    return flush_after_rename();
}

static void* work(void* arg)
{
    struct worker* w = arg;
    char temp[32];
    snprintf(temp, sizeof temp, ".floor-%u.tmp", w->index);
    unlinkat(dir_fd, temp, 0); /* left by a run cut off before */
    while (!atomic_load(&stop)) {
        const double t0 = now(CLOCK_MONOTONIC);
        if (!publish(temp)) {
            atomic_fetch_add(&errors, 1);
            continue;
        }
        if (w->count == w->capacity) {
            w->capacity = w->capacity ? 2 * w->capacity : 4096;
            w->latencies = realloc(w->latencies, w->capacity * sizeof *w->latencies);
            if (w->latencies == NULL) {
                abort();
            }
        }
        w->latencies[w->count++] = now(CLOCK_MONOTONIC) - t0;
    }
    return NULL;
}

static int by_value(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static char* read_source(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    static char buffer[1 << 20];
    *size = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    return buffer;
}

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s DIR SOURCE NAMES WORKERS SECONDS\n", argv[0]);
        return 2;
    }
    dir_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    content = read_source(argv[2], &content_size);
    names = (unsigned)atoi(argv[3]);
    const unsigned count = (unsigned)atoi(argv[4]);
    const double seconds = atof(argv[5]);
    if (dir_fd < 0 || content == NULL || names == 0 || count == 0 || seconds <= 0) {
        fprintf(stderr, "%s: bad arguments: %s\n", argv[0], strerror(errno));
        return 2;
    }
    struct worker* workers = calloc(count, sizeof *workers);
    const double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = now(CLOCK_MONOTONIC);
    for (unsigned i = 0; i < count; ++i) {
        workers[i].index = i;
        pthread_create(&workers[i].thread, NULL, work, &workers[i]);
    }
    const struct timespec run = {(time_t)seconds,
                                 (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&run, NULL);
    atomic_store(&stop, 1);
    size_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        pthread_join(workers[i].thread, NULL);
        total += workers[i].count;
    }
    const double elapsed = now(CLOCK_MONOTONIC) - t0;
    const double cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    double* all = malloc((total ? total : 1) * sizeof *all);
    size_t at = 0;
    for (unsigned i = 0; i < count; ++i) {
        memcpy(all + at, workers[i].latencies, workers[i].count * sizeof *all);
        at += workers[i].count;
    }
    qsort(all, total, sizeof *all, by_value);
    const double p50 = total ? all[total / 2] : 0, p99 = total ? all[total * 99 / 100] : 0;
    printf("publications %zu seconds %.3f cpu_s %.3f p50_ms %.3f p99_ms %.3f errors %lu\n", total,
           elapsed, cpu, p50 * 1e3, p99 * 1e3, atomic_load(&errors));
    return 0;
}
