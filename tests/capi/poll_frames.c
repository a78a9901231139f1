/*
 * A C99 program without threads of its own, as a MATLAB or Octave extension
 * is: it polls a client for frames, sees that none come without a stream,
 * and explains failures to open from tzl_last_error_text.  Exits 0 when all
 * of that holds; prints each fault.
 */
#include <stdio.h>
#include <string.h>

#include "wand_frame.h"

/* Opens a server and a client on loopback, polls before anything is sent, provokes failures to
   open, then sends and polls frames in step. Checks go through expect, which counts a fault and
   carries on, and the count decides the exit code. The error text is that of the latest failure,
   so each reason is checked right after the call that caused it. */
#define FRAMES 60
#define WAIT_MS 10000

static int faults = 0;

static void expect(int holds, const char* what) {
    if (holds) return;
    printf("FAIL: %s\n", what);
    ++faults;
}

/* The reason holds the fragment and no Windows socket name. */
static void expect_reason(const char* fragment, const char* what) {
    const char* text = tzl_last_error_text();
    /* A null text counts as a fault, and the test before strstr keeps it from being searched. */
    int holds = text && strstr(text, fragment) && !strstr(text, "WSA");
    if (!holds) printf("reason was: %s\n", text ? text : "(null)");
    expect(holds, what);
}

/* Must run while main's server is open, since that server holds the port the first check finds
   taken. */
static void open_failures(void) {
    tzl_server* second = NULL;
    tzl_client* client = NULL;
    expect(tzl_server_open("127.0.0.1", &second) == TZL_E_START, "a second server on 127.0.0.1 fails");
    expect_reason("UDP port 1510 on 127.0.0.1 is taken: another server runs there", "a taken port is named");
    expect(tzl_server_open("10.255.255.1", &second) == TZL_E_START, "a server on an address not ours fails");
    expect_reason("10.255.255.1 is not an address of this computer", "an address not ours is named");
    expect(tzl_client_open("10.255.255.1", "127.0.0.1", &client) == TZL_E_START,
           "a client on an address not ours fails");
    expect_reason("10.255.255.1 is not an address of this computer", "a client's address not ours is named");
    /* The .invalid domain is reserved, so no resolver should know this name. */
    expect(tzl_client_open("127.0.0.1", "no-such-host.invalid", &client) == TZL_E_START,
           "a client of a name that does not resolve fails");
    expect_reason("\"no-such-host.invalid\" does not resolve", "a name that does not resolve is named");
}

/* Sends frames 1 to FRAMES one at a time and polls each; numbers and
 * arrival times must increase. */
static void poll_frames(tzl_server* server, tzl_client* client) {
    int32_t last = 0;
    int64_t last_arrival = 0;
    int polled = 0;
    int n;
    for (n = 1; n <= FRAMES; ++n) {
        struct wand_frame w;
        tzl_frame* frame = NULL;
        if (tzl_server_send_frame(server, make_wand_frame(&w, n)) != TZL_OK) {
            expect(0, "the server sends a frame");
            return;
        }
        /* Polls until frame n or a later one is taken; a timeout also ends the loop and leaves
           last below n. */
        while (tzl_client_next_frame(client, WAIT_MS, &frame) == TZL_OK) {
            /* Worked out before tzl_frame_free, after which the frame may not be read. */
            int reached = frame->number >= n;
            expect(frame->number > last, "each polled frame is newer than the last");
            expect(frame->received_ns > last_arrival, "arrival times increase");
            expect(is_wand_frame(frame), "the polled frame is the one sent");
            last = frame->number;
            last_arrival = frame->received_ns;
            ++polled;
            tzl_frame_free(frame);
            if (reached) break;
        }
        if (last < n) {
            printf("frame %d: %s\n", n, tzl_last_error_text());
            expect(0, "every frame sent is polled");
            return;
        }
    }
    /* With one frame in flight at a time, each n adds one poll: after n = 1 polled is 1, after n =
       60 it is 60. */
    expect(polled == FRAMES, "60 frames polled");
    expect(tzl_client_skipped_frames(client) == 0, "a poller that keeps up skips nothing");
}

int main(void) {
    tzl_server* server = NULL;
    tzl_client* client = NULL;
    tzl_frame* frame = NULL;
    /* Has to come before any call that fails, as the polls below leave a reason behind. */
    expect(tzl_last_error_text() != NULL && tzl_last_error_text()[0] == '\0', "no reason before any failure");
    if (tzl_server_open("127.0.0.1", &server) != TZL_OK || tzl_client_open("127.0.0.1", "127.0.0.1", &client) != TZL_OK) {
        printf("cannot open: %s\n", tzl_last_error_text());
        return 1;
    }
    expect(tzl_client_next_frame(client, 50, &frame) == TZL_E_NO_FRAME, "no frame without a stream");
    expect(tzl_client_latest_frame(client, &frame) == TZL_E_NO_FRAME, "no latest frame without a stream");
    /* Still null from its initialisation, after two polls that failed. */
    expect(frame == NULL, "a failed poll stores nothing");
    expect_reason("no frame arrived in time", "a poll in vain says why");
    open_failures();
    poll_frames(server, client);
    tzl_client_close(client);
    tzl_server_close(server);
    if (faults == 0) printf("polled %d frames\n", FRAMES);
    return faults == 0 ? 0 : 1;
}
