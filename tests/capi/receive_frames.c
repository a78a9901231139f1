/*
 * A C99 application of the installed C library: a server sends frames, a
 * client receives them with a user pointer, and after tzl_client_close has
 * returned no callback runs although frames keep coming.  Exits 0 when all
 * of that holds.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wand_frame.h"

#define RECEIVER_MAGIC 0x545a4c31
#define WANTED_FRAMES 10

struct receiver {
    int magic;
    pthread_mutex_t lock;
    int frames;
    int wrong;
    int closed;
    int after_close;
};

static void on_frame(const tzl_frame* frame, void* user) {
    struct receiver* r = (struct receiver*)user;
    /* magic is written before on_frame is registered and not changed later, so it can be read
       before the lock is taken. */
    int right = r->magic == RECEIVER_MAGIC && is_wand_frame(frame);
    pthread_mutex_lock(&r->lock);
    r->frames++;
    if (!right) r->wrong++;
    if (r->closed) r->after_close++;
    pthread_mutex_unlock(&r->lock);
}

static int frames_of(struct receiver* r) {
    int frames;
    pthread_mutex_lock(&r->lock);
    frames = r->frames;
    pthread_mutex_unlock(&r->lock);
    return frames;
}

static void pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = 0;
    /* ms must stay below 1000, since tv_nsec has to be less than a second; 5 gives 5000000. */
    t.tv_nsec = ms * 1000000L;
    nanosleep(&t, NULL);
}

static int send_frame(tzl_server* server, int number) {
    struct wand_frame w;
    return tzl_server_send_frame(server, make_wand_frame(&w, number));
}

static int failed(const char* what, int code) {
    fprintf(stderr, "%s: %s\n", what, tzl_error_text(code));
    return 1;
}

int main(void) {
    struct receiver r;
    tzl_server* server = NULL;
    tzl_client* client = NULL;
    int number = 0;
    int i;
    int code;

    if (tzl_version() >> 16 != TZL_VERSION_MAJOR) return failed("version", TZL_E_STATE);
    memset(&r, 0, sizeof r);
    r.magic = RECEIVER_MAGIC;
    pthread_mutex_init(&r.lock, NULL);

    if ((code = tzl_server_open("127.0.0.1", &server)) != TZL_OK) return failed("server", code);
    if ((code = tzl_client_open("127.0.0.1", "127.0.0.1", &client)) != TZL_OK) return failed("client", code);
    if ((code = tzl_client_on_frame(client, on_frame, &r)) != TZL_OK) return failed("on_frame", code);
    /* The cap on number ends the loop when no frames arrive: 2000 sends with 5 ms pauses take
       about ten seconds. */
    while (frames_of(&r) < WANTED_FRAMES && number < 2000) {
        if ((code = send_frame(server, ++number)) != TZL_OK) return failed("send", code);
        pause_ms(5);
    }
    tzl_client_close(client);
    pthread_mutex_lock(&r.lock);
    /* Set only once tzl_client_close has returned, so a callback that finishes during the close is
       not counted as late. */
    r.closed = 1;
    pthread_mutex_unlock(&r.lock);
    for (i = 0; i < 20; ++i) {
        send_frame(server, ++number);
        pause_ms(5);
    }
    tzl_server_close(server);

    printf("frames %d, wrong %d, after close %d\n", r.frames, r.wrong, r.after_close);
    return r.frames >= WANTED_FRAMES && r.wrong == 0 && r.after_close == 0 ? 0 : 1;
}
