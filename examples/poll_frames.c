/* Takes 100 frames from the server on 127.0.0.1 when it is ready for them, with no threads of its own. */
#include <stdio.h>
#include <tirzel.h>

int main(void) {
    tzl_client* client;
    int i;
    if ((tzl_version() >> 16) != TZL_VERSION_MAJOR) {                /* the loaded library is another major version */
        fprintf(stderr, "libtirzel %u is not version %d.x\n", (unsigned)(tzl_version() >> 16), TZL_VERSION_MAJOR);
        return 1;
    }
    if (tzl_client_open("127.0.0.1", "127.0.0.1", &client) != TZL_OK) {
        fprintf(stderr, "%s\n", tzl_last_error_text());              /* why, and what to do about it */
        return 1;
    }
    for (i = 0; i < 100; ++i) {
        tzl_frame* frame;
        int result = tzl_client_next_frame(client, 1000, &frame);   /* wait up to 1 s */
        if (result == TZL_E_NO_FRAME) { printf("no frame within 1 s\n"); continue; }
        if (result != TZL_OK) break;
        printf("frame %d: %d rigid bodies, arrived at %lld ns\n", frame->number,
               frame->rigid_body_count, (long long)frame->received_ns);
        tzl_frame_free(frame);                                       /* the copy is yours */
    }
    printf("skipped %llu frames\n", (unsigned long long)tzl_client_skipped_frames(client));
    tzl_client_close(client);
    return 0;
}
