/* The smallest C client: prints the frames of the server on 127.0.0.1 for 2 s. */
#define _POSIX_C_SOURCE 200112L                           /* sleep() under -std=c99 */
#include <stdio.h>
#include <tirzel.h>
#ifdef _WIN32
#include <windows.h>
#define sleep(seconds) Sleep((seconds) * 1000)
#else
#include <unistd.h>
#endif

static void on_frame(const tzl_frame* frame, void* user) { /* runs on the client's frame thread */
    printf("frame %d: %d marker sets, %d rigid bodies\n",
           frame->number, frame->marker_set_count, frame->rigid_body_count);
    ++*(int*)user;                                        /* the pointer given to tzl_client_on_frame */
}                                                         /* the frame is valid only during the call */

static void on_trace(int level, const char* text, void* user) { (void)user; fprintf(stderr, "[%d] %s\n", level, text); }

int main(void) {
    int frames = 0, result;
    tzl_client* client;
    tzl_models* models;
    tzl_set_trace(on_trace, NULL);                        /* errors and warnings (level 1-2) */
    if ((result = tzl_client_open("127.0.0.1", "127.0.0.1", &client)) != TZL_OK) {
        fprintf(stderr, "%s\n", tzl_error_text(result));
        return 1;
    }
    tzl_client_on_frame(client, on_frame, &frames);
    if (tzl_client_models(client, &models) == TZL_OK) {   /* the list is yours */
        printf("%d models\n", models->count);
        tzl_models_free(models);
    }
    sleep(2);
    tzl_client_close(client);                             /* no callback runs after this */
    return frames > 0 ? 0 : 3;                            /* 3: no frames arrived */
}
