/*
 * The C client of scripts/soak: receives the frames of a server through the
 * C interface until SIGINT or SIGTERM, then prints how many came.
 *
 *     soak-client LOCAL SERVER
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <tirzel.h>

static volatile sig_atomic_t stop_signal = 0;
static void on_signal(int signal) { (void)signal; stop_signal = 1; }

static void on_frame(const tzl_frame* frame, void* user) {
    (void)frame;
    ++*(long*)user; /* only the client's frame thread writes it; read after close */
}

int main(int argc, char** argv) {
    long frames = 0;
    int result;
    tzl_client* client;
    struct timespec pause = {0, 100000000L};
    if (argc != 3) {
        fprintf(stderr, "usage: soak-client LOCAL SERVER\n");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if ((result = tzl_client_open(argv[1], argv[2], &client)) != TZL_OK) {
        fprintf(stderr, "soak-client: %s\n", tzl_error_text(result));
        return 1;
    }
    tzl_client_on_frame(client, on_frame, &frames);
    while (!stop_signal) nanosleep(&pause, NULL);
    tzl_client_close(client); /* no callback runs after it returns */
    printf("%ld frames received\n", frames);
    return frames > 0 ? 0 : 3;
}
