/*
 * Loads tirzel.dll the way an MSVC or .NET application would: with
 * LoadLibrary and GetProcAddress alone, no import library.  Its own
 * dependencies are searched for only beside it and among the system's
 * DLLs, not along PATH, where the test run keeps the MinGW runtime DLLs:
 * so it loads only if it needs none of them.  A server sends frames, a
 * client receives them with a user pointer, and no callback runs after
 * tzl_client_close has returned.  Exits 0 when all of that holds.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "wand_frame.h"

typedef int (*server_open_fn)(const char*, tzl_server**);
typedef int (*server_send_frame_fn)(tzl_server*, const tzl_frame*);
typedef void (*server_close_fn)(tzl_server*);
typedef int (*client_open_fn)(const char*, const char*, tzl_client**);
typedef int (*client_on_frame_fn)(tzl_client*, tzl_frame_fn, void*);
typedef void (*client_close_fn)(tzl_client*);
typedef uint32_t (*version_fn)(void);

struct library {
    server_open_fn server_open;
    server_send_frame_fn server_send_frame;
    server_close_fn server_close;
    client_open_fn client_open;
    client_on_frame_fn client_on_frame;
    client_close_fn client_close;
    version_fn version;
};

#define RECEIVER_MAGIC 0x545a4c31
#define WANTED_FRAMES 10

struct receiver {
    int magic;
    volatile LONG frames;
    volatile LONG wrong;
    volatile LONG closed;
    volatile LONG after_close;
};

static void on_frame(const tzl_frame* frame, void* user) {
    struct receiver* r = (struct receiver*)user;
    if (r->magic != RECEIVER_MAGIC || !is_wand_frame(frame)) InterlockedIncrement(&r->wrong);
    if (InterlockedCompareExchange(&r->closed, 0, 0)) InterlockedIncrement(&r->after_close);
    InterlockedIncrement(&r->frames);
}

static FARPROC find(HMODULE dll, const char* name) {
    FARPROC function = GetProcAddress(dll, name);
    if (!function) fprintf(stderr, "tirzel.dll has no %s\n", name);
    return function;
}

/* Function pointers are converted through FARPROC, as GetProcAddress hands them out. */
#define FIND(dll, lib, member, type) (lib.member = (type)(void (*)(void))find(dll, "tzl_" #member)) != NULL

static int send_frame(struct library* lib, tzl_server* server, int number) {
    struct wand_frame w;
    return lib->server_send_frame(server, make_wand_frame(&w, number));
}

int main(void) {
    struct library lib;
    struct receiver r;
    tzl_server* server = NULL;
    tzl_client* client = NULL;
    int number = 0, i;
    char path[MAX_PATH];
    HMODULE dll = NULL;
    if (SearchPathA(NULL, "tirzel.dll", NULL, MAX_PATH, path, NULL))
        dll = LoadLibraryExA(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
        fprintf(stderr, "tirzel.dll cannot be loaded on its own: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    if (!(FIND(dll, lib, server_open, server_open_fn) && FIND(dll, lib, server_send_frame, server_send_frame_fn) &&
          FIND(dll, lib, server_close, server_close_fn) && FIND(dll, lib, client_open, client_open_fn) &&
          FIND(dll, lib, client_on_frame, client_on_frame_fn) && FIND(dll, lib, client_close, client_close_fn) &&
          FIND(dll, lib, version, version_fn)))
        return 1;
    if (lib.version() >> 16 != TZL_VERSION_MAJOR) return 1;

    memset(&r, 0, sizeof r);
    r.magic = RECEIVER_MAGIC;
    if (lib.server_open("127.0.0.1", &server) != TZL_OK) return 1;
    if (lib.client_open("127.0.0.1", "127.0.0.1", &client) != TZL_OK) return 1;
    lib.client_on_frame(client, on_frame, &r);
    while (r.frames < WANTED_FRAMES && number < 2000) {
        if (send_frame(&lib, server, ++number) != TZL_OK) return 1;
        Sleep(5);
    }
    lib.client_close(client);
    InterlockedExchange(&r.closed, 1);
    for (i = 0; i < 20; ++i) {
        send_frame(&lib, server, ++number);
        Sleep(5);
    }
    lib.server_close(server);
    FreeLibrary(dll);

    printf("frames %ld, wrong %ld, after close %ld\n", (long)r.frames, (long)r.wrong, (long)r.after_close);
    return r.frames >= WANTED_FRAMES && r.wrong == 0 && r.after_close == 0 ? 0 : 1;
}
