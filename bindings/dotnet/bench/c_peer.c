/*
 * The C client's side of the .NET benchmark: the same server, stream and
 * measurements as bench/DotnetBench.cs runs with the .NET client, through
 * the C interface alone.  The datagrams come from files that the .NET side
 * wrote, so both sides receive the same bytes.
 *   c_peer TYPICAL_DATAGRAM FULL_DATAGRAM LATENCY_SAMPLES STREAM_FRAMES MAX_SEND_SECONDS
 * Prints "RESULT <test> <metric> c <value>" lines.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tirzel.h>

/* The monotonic clock is unaffected by changes to the system time, so differences between two
   readings are true durations. */
static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Splits the time because nanosleep rejects a nanosecond part of a full second or more: 1500 ms
   becomes 1 s and 500000000 ns. */
static void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* What arrived, written by the client's frame thread. */
static int64_t* arrived_at;
static int arrival_slots;
static atomic_int last_number;
static atomic_llong arrivals;
static atomic_llong last_arrival;

/* Runs on the client's thread, and the order of its stores matters. The number goes last, so a
   reader that sees last_number equal to i can already read arrived_at[i]. With zero slots no time
   is stored per frame, but the arrival count and last arrival still move. */
static void on_frame(const tzl_frame* frame, void* user) {
    (void)user;
    int64_t now = now_ns();
    if (frame->number >= 0 && frame->number < arrival_slots) arrived_at[frame->number] = now;
    atomic_store(&last_arrival, now);
    atomic_fetch_add(&arrivals, 1);
    atomic_store(&last_number, frame->number);
}

typedef struct {
    unsigned char bytes[TZL_MAX_DATAGRAM];
    size_t size;
} datagram;

static int read_datagram(const char* path, datagram* d) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    d->size = fread(d->bytes, 1, sizeof d->bytes, f);
    fclose(f);
    /* set_number overwrites bytes 4 to 7, so a file of fewer than 8 bytes is refused. */
    return d->size >= 8 ? 0 : -1;
}

/* The frame number is the first payload word. */
static void set_number(datagram* d, int32_t number) { memcpy(d->bytes + 4, &number, 4); }

/* Starts a new measurement. Slots come zeroed, and last_number becomes -2, which matches neither
   the -1 of await_stream nor a sample index. */
static void reset(int slots) {
    free(arrived_at);
    arrived_at = slots > 0 ? calloc((size_t)slots, sizeof *arrived_at) : NULL;
    arrival_slots = slots;
    atomic_store(&last_number, -2);
    atomic_store(&arrivals, 0);
    atomic_store(&last_arrival, 0);
}

static int send_one(tzl_server* server, datagram* d) { return tzl_server_send_datagram(server, d->bytes, d->size); }

/* Sends until a frame arrives: the client joins the group on its own thread. */
static int await_stream(tzl_server* server, datagram* d) {
    reset(0);
    /* Gives up after 3 s. The caller then returns without printing its RESULT lines. */
    int64_t deadline = now_ns() + 3000000000LL;
    while (atomic_load(&arrivals) == 0) {
        if (now_ns() > deadline) return -1;
        set_number(d, -1);
        send_one(server, d);
        sleep_ms(2);
    }
    /* Gives frames still in flight time to arrive before the caller's reset, so that they are not
       counted in its measurement. */
    sleep_ms(5);
    return 0;
}

static int compare_doubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Sorts the caller's array in place and picks the nearest rank: with n = 1000 and p = 0.99, 989.01
   + 0.5 truncates to index 989. With no values the result is -1. */
static double percentile(double* values, int n, double p) {
    if (n == 0) return -1;
    qsort(values, (size_t)n, sizeof *values, compare_doubles);
    return values[(int)(p * (n - 1) + 0.5)];
}

static void latency(tzl_server* server, datagram* d, int samples) {
    if (await_stream(server, d) != 0) return;
    reset(samples);
    double* micros = malloc((size_t)samples * sizeof *micros);
    int measured = 0;
    for (int i = 0; i < samples; ++i) {
        set_number(d, i);
        /* A frame has 50 ms to arrive before it counts as lost. */
        int64_t sent = now_ns(), deadline = sent + 50000000;
        send_one(server, d);
        /* Spins rather than sleeps, and holds back the next send until this frame arrives or times
           out. A late frame carries its old number, so it cannot pass for the current sample. */
        while (atomic_load(&last_number) != i && now_ns() < deadline) {
        }
        /* The end time is the one taken in on_frame, not the moment this loop notices it: 42500 ns
           after sending is stored as 42.5 us. Lost samples add nothing to micros. */
        if (atomic_load(&last_number) == i) micros[measured++] = (double)(arrived_at[i] - sent) / 1000.0;
    }
    printf("RESULT latency p50_us c %.3f\n", percentile(micros, measured, 0.5));
    printf("RESULT latency p99_us c %.3f\n", percentile(micros, measured, 0.99));
    printf("RESULT latency lost c %d\n", samples - measured);
    free(micros);
}

static void stream(tzl_server* server, datagram* d, int frames, double max_seconds) {
    if (await_stream(server, d) != 0) return;
    reset(0);
    /* Each frame carries the same number, so this test counts arrivals and does not track numbers. */
    set_number(d, 0);
    int64_t start = now_ns(), limit = start + (int64_t)(max_seconds * 1e9);
    int sent = 0;
    for (int i = 0; i < frames; ++i) {
        if (send_one(server, d) == TZL_OK) ++sent;
        /* Reads the clock at every 256th frame to keep its cost out of the send rate, so sending
           can run slightly past the limit. */
        if ((i & 255) == 0 && now_ns() > limit) break;
    }
    int64_t send_end = now_ns();
    printf("RESULT stream_2004B sent_fps c %.3f\n", sent / ((double)(send_end - start) / 1e9));
    /* Waits until the arrival count stays unchanged over a 30 ms pause. Starting from -1 makes the
       loop run at least once. */
    for (long long seen = -1; seen != atomic_load(&arrivals);) {
        seen = atomic_load(&arrivals);
        sleep_ms(30);
    }
    long long delivered = atomic_load(&arrivals);
    /* The delivery period ends at the later of the last arrival and the last send, so the settling
       pauses above do not lower the rate. */
    int64_t end = atomic_load(&last_arrival) > send_end ? atomic_load(&last_arrival) : send_end;
    printf("RESULT stream_2004B delivered_fps c %.3f\n", (double)delivered / ((double)(end - start) / 1e9));
    printf("RESULT stream_2004B delivered_pct c %.3f\n", sent ? 100.0 * (double)delivered / sent : 0.0);
}

/* A high but steady rate, at which no frame should be lost. */
static void paced(tzl_server* server, datagram* d, int rate, double seconds) {
    if (await_stream(server, d) != 0) return;
    reset(0);
    int frames = (int)(rate * seconds), sent = 0;
    /* At 20000 frames per second the interval is 50000 ns, and 0.25 s gives 5000 frames. Due times
       advance from the first one rather than from the actual sends, so a late send does not shift
       the rest of the schedule. */
    int64_t interval = 1000000000LL / rate, next = now_ns();
    for (int i = 0; i < frames; ++i, next += interval) {
        while (now_ns() < next) {
        }
        if (send_one(server, d) == TZL_OK) ++sent;
    }
    for (long long seen = -1; seen != atomic_load(&arrivals);) {
        seen = atomic_load(&arrivals);
        sleep_ms(30);
    }
    printf("RESULT paced_2004B delivered_pct c %.3f\n", sent ? 100.0 * (double)atomic_load(&arrivals) / sent : 0.0);
}

int main(int argc, char** argv) {
    datagram typical, full;
    if (argc != 6 || read_datagram(argv[1], &typical) != 0 || read_datagram(argv[2], &full) != 0) {
        fprintf(stderr, "usage: c_peer TYPICAL_DATAGRAM FULL_DATAGRAM LATENCY_SAMPLES STREAM_FRAMES MAX_SEND_SECONDS\n");
        return 2;
    }
    tzl_server* server = NULL;
    tzl_client* client = NULL;
    if (tzl_server_open("127.0.0.1", &server) != TZL_OK || tzl_client_open("127.0.0.1", "127.0.0.1", &client) != TZL_OK) {
        fprintf(stderr, "c_peer: could not start (root inside a private network namespace is needed)\n");
        return 1;
    }
    /* Must come before the tests, since await_stream waits for the arrivals that on_frame counts. */
    tzl_client_on_frame(client, on_frame, NULL);
    latency(server, &typical, atoi(argv[3]));
    stream(server, &full, atoi(argv[4]), atof(argv[5]));
    paced(server, &full, 20000, 0.25);
    tzl_client_close(client);
    tzl_server_close(server);
    free(arrived_at);
    return 0;
}
