/*
 * The frames the C test programs send: one marker set "Wand" of two
 * markers, the last one's z being the frame's number.
 */
#ifndef WAND_FRAME_H
#define WAND_FRAME_H

#include <string.h>

#include <tirzel.h>

struct wand_frame {
    float markers[2][3];
    tzl_marker_set set;
    tzl_frame frame;
};

static const tzl_frame* make_wand_frame(struct wand_frame* w, int number) {
    memset(w, 0, sizeof *w);
    w->markers[0][0] = 1.0f;
    w->markers[1][2] = (float)number;
    w->set.name = "Wand";
    w->set.marker_count = 2;
    w->set.markers = (const float(*)[3])w->markers;
    w->frame.number = number;
    w->frame.marker_set_count = 1;
    w->frame.marker_sets = &w->set;
    return &w->frame;
}

static int is_wand_frame(const tzl_frame* frame) {
    return frame->marker_set_count == 1 && strcmp(frame->marker_sets[0].name, "Wand") == 0 &&
           frame->marker_sets[0].marker_count == 2 && frame->marker_sets[0].markers[0][0] == 1.0f &&
           frame->marker_sets[0].markers[1][2] == (float)frame->number;
}

#endif
