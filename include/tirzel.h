/*
 * tirzel.h: the C interface of TirzelLib (library libtirzel / tirzel.dll).
 *
 * Plain C99.  Motion-capture frames over UDP/IPv4: a server multicasts
 * frames to 225.1.1.1:1001 and answers requests on port 1510; a client
 * receives those frames through a callback and asks for model definitions,
 * the current frame or a text command.  This library is built from the same
 * sources as the C++ library and speaks the same protocol; it exports only
 * the functions declared here, all named tzl_*.
 *
 * ---- Versions and the ABI rule ----
 * tzl_version() gives the version of the loaded library.  Within one major
 * version only additions are made: new functions, new result codes, new
 * constants, and new fields at the end of the records.  Nothing declared
 * here is removed, renamed or changes meaning or layout before the next
 * major version.  Two consequences for the records:
 *  - Records that the library hands out (frame views, owned frames, model
 *    lists) may grow at their end; read only the fields you know.
 *  - Records that the application fills and passes in (tzl_frame for
 *    sending or encoding, tzl_model, tzl_host for tzl_client_host) are read
 *    or written only up to the fields of version 1.0; a later field is only
 *    used by a later function that says so.
 * Check at run time that tzl_version() >> 16 equals TZL_VERSION_MAJOR.
 *
 * ---- Results ----
 * Functions return an int: TZL_OK (0) on success, otherwise one of the
 * TZL_E_* codes below; tzl_error_text() names each, and
 * tzl_last_error_text() says why the last call on this thread failed.  Nothing is thrown or
 * aborted across this interface, also when memory runs out.  Output
 * arguments are left untouched on failure unless a function says otherwise.
 *
 * ---- Threads and callbacks ----
 * Every callback carries the void* user given when it was installed.  No
 * lock of the library is held while a callback runs, so a callback may call
 * any function here, including closing the handle whose callback it is.
 * Functions may be called from any thread; a handle's functions may be
 * called from several threads at once.  tzl_client_close and
 * tzl_server_close end the handle: once they return, none of its callbacks
 * is running or will run (called from inside one of its own callbacks, that
 * call is the last one and finishes after the close returns).  The handle
 * must not be used after its close has returned.
 *
 * ---- Addresses ----
 * IPv4 addresses are dotted text ("192.168.1.10").  A client's server
 * address may also be a host name.
 */
#ifndef TIRZEL_H
#define TIRZEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(TZL_C_BUILDING)
#define TZL_C_API __declspec(dllexport)
#else
#define TZL_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TZL_C_API __attribute__((visibility("default")))
#else
#define TZL_C_API
#endif

/**
 * The calling convention of every function and callback type declared here:
 * cdecl on Windows, whatever the host's compiler defaults to (a 32-bit host
 * built with stdcall as its default calls these functions correctly too);
 * the platform's only convention elsewhere.
 */
#if defined(_WIN32)
#define TZL_CALL __cdecl
#else
#define TZL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/** The version this header declares. */
#define TZL_VERSION_MAJOR 1
#define TZL_VERSION_MINOR 1
#define TZL_VERSION_PATCH 0
/** A version as tzl_version() returns it: (major << 16) | (minor << 8) | patch. */
#define TZL_MAKE_VERSION(major, minor, patch) \
    ((uint32_t)(((uint32_t)(major) << 16) | ((uint32_t)(minor) << 8) | (uint32_t)(patch)))

/** The loaded library's version, made as TZL_MAKE_VERSION makes it. */
TZL_C_API uint32_t TZL_CALL tzl_version(void);

/* ---- Result codes ------------------------------------------------------- */

#ifndef TZL_OK
#define TZL_OK 0 /**< success */
#endif
#define TZL_E_ARGUMENT      1  /**< a null handle or pointer, a count out of range, text too long or not an address */
#define TZL_E_NO_MEMORY     2  /**< memory could not be allocated; nothing was changed */
#define TZL_E_START         3  /**< the client or server could not start: no such local address, the port is
                                  taken or not permitted, the server name cannot be resolved
                                  (tzl_last_error_text says which) */
#define TZL_E_NO_REPLY      4  /**< no reply came in time, or the client was closed while waiting */
#define TZL_E_UNRECOGNIZED  5  /**< the server did not recognise the request */
#define TZL_E_OTHER_REPLY   6  /**< a reply of another kind ended the wait */
#define TZL_E_NO_SERVER     7  /**< the server has not answered the client's ping yet */
#define TZL_E_DECODE        8  /**< the bytes are not a well-formed datagram of the kind asked for */
#define TZL_E_ENCODE        9  /**< the record cannot be encoded: it does not fit one datagram, a count is out of
                                  range, a positive count has a null array, or a name is null or too long */
#define TZL_E_SEND          10 /**< the datagram could not be sent */
#define TZL_E_TOO_SMALL     11 /**< the output buffer is too small; the size needed was stored */
#define TZL_E_STATE         12 /**< not possible now: a reply outside its request callback, a send on a closing server,
                                  a poll ended by a close */
#define TZL_E_PERMISSION    13 /**< a port needs a privilege the process lacks (port 1001 on most systems) */
#define TZL_E_NO_FRAME      14 ///< no frame arrived in time (since 1.1)

/** A fixed English text for the code; "unknown result code" for any other value.  Never null. */
TZL_C_API const char* TZL_CALL tzl_error_text(int code);

/**
 * The detail of the last failure of a tzl_ call on the calling thread, in
 * English: which address, port or name, why, and the fix where there is one,
 * e.g. "UDP port 1510 on 127.0.0.1 is taken: another server runs there;
 * stop it or open this server on another local address".  Where a failure
 * has no more to say than its code, the text is tzl_error_text of that code.
 * "" before any failure on this thread.  Never null; valid on this thread
 * until its next tzl_ call that fails.  Since 1.1.
 */
TZL_C_API const char* TZL_CALL tzl_last_error_text(void);

/**
 * The system's error number behind the last failure of a tzl_ call on the
 * calling thread, as errno names it on this system (EADDRINUSE for a taken
 * port, EADDRNOTAVAIL for an address that is not this computer's, EACCES for
 * a privileged port, ...); the resolver's EAI_NONAME (netdb.h) for a name
 * that does not resolve; 0 when no system call failed (a bad argument) and
 * on systems whose socket errors have no errno (Windows).  Since 1.1.
 */
TZL_C_API int TZL_CALL tzl_last_error_number(void);

/* ---- Limits ------------------------------------------------------------- */

#define TZL_MAX_DATAGRAM     2004 /**< the largest datagram: 4-byte header and 2000 payload bytes */
#define TZL_MAX_REPLY        2000 /**< the largest reply to a text request, in bytes */
#define TZL_MAX_COMMAND      1999 /**< the longest text request, in characters */
#define TZL_MAX_NAME         127  /**< the longest marker-set or host name, in characters */
#define TZL_MAX_SETS         20   /**< marker sets in one frame */
#define TZL_MAX_BODIES       1000 /**< rigid bodies in one frame */
#define TZL_MAX_MODELS       20   /**< model definitions in one reply */
#define TZL_EXTRA_ENTRY_SIZE 56   /**< bytes of one extra entry of a marker set */

/* ---- Frames ------------------------------------------------------------- */

/**
 * A frame: marker sets, loose markers and rigid bodies.  Positions are
 * x, y, z floats; orientations are quaternions x, y, z, w.
 *
 * Frames the library hands out are read-only views: every pointer stays
 * valid as the call that gave the view says (during a frame callback; until
 * the next decode or free of a decoder; or for an owned copy until
 * tzl_frame_free).  A count of 0 may come with a null pointer.
 *
 * Frames the application passes in (tzl_server_send_frame, tzl_reply_frame,
 * tzl_encode_frame) are only read during the call.  Set names must hold at
 * most 127 characters; a null name is sent as "".
 */
typedef struct tzl_marker_set {
    const char* name;          ///< the set's name, at most TZL_MAX_NAME characters
    int32_t marker_count;      ///< markers in markers
    const float (*markers)[3]; ///< marker_count positions x y z
    int32_t extra_entry_count; ///< entries in extra_entries
    /** Opaque entries that a set may carry, 56 bytes each, passed on unchanged. */
    const uint8_t (*extra_entries)[TZL_EXTRA_ENTRY_SIZE];
} tzl_marker_set;

/** A rigid body.  An orientation of all zeros means the server does not see it. */
typedef struct tzl_rigid_body {
    int32_t id;                ///< the body's ID, as the model definitions' value "ID" names it
    float position[3];         ///< x y z
    float orientation[4];      ///< quaternion x y z w
    int32_t marker_count;      ///< markers in markers
    const float (*markers)[3]; ///< marker_count positions x y z
} tzl_rigid_body;

/** One frame: its number, marker sets, loose markers and rigid bodies. */
typedef struct tzl_frame {
    int32_t number;                     ///< the frame number the server gives it
    int32_t marker_set_count;           ///< 0 to TZL_MAX_SETS
    const tzl_marker_set* marker_sets;  ///< marker_set_count sets
    int32_t other_marker_count;         ///< loose markers in other_markers
    const float (*other_markers)[3];    ///< markers in no set, x y z each
    int32_t rigid_body_count;           ///< 0 to TZL_MAX_BODIES
    const tzl_rigid_body* rigid_bodies; ///< rigid_body_count bodies
    /** A value the server application sets and every client receives unchanged. */
    int32_t carried_value;
    /**
     * When the frame's datagram arrived, in nanoseconds on the monotonic
     * clock (CLOCK_MONOTONIC on POSIX, QueryPerformanceCounter on Windows):
     * the kernel's receive stamp where the system gives one, else the moment
     * the library read it.  A current frame (tzl_client_current_frame) has
     * the moment its reply was taken; a decoded datagram has 0.  Since 1.1:
     * functions that take a frame from the application never read it, and
     * tzl_frame_copy reads the fields of 1.0 only, so its copy holds 0 here
     * (set it from the view if you keep it).
     */
    int64_t received_ns;
} tzl_frame;

/**
 * Called with each frame, on the client's frame thread, one frame at a
 * time.  The view is valid only during the call: tzl_frame_copy keeps it.
 * Frames queue in the socket while the callback runs, so a slow callback
 * delays reception.  A datagram that does not decode completely is dropped
 * (with a trace) and never reaches the callback.
 */
typedef void(TZL_CALL* tzl_frame_fn)(const tzl_frame* frame, void* user);

/**
 * An owned deep copy of a frame: one block holding the frame and everything
 * it points to, so that it outlives the view it came from.  Stores the copy
 * in *copy (left untouched on failure).  TZL_E_ARGUMENT for a null pointer
 * or a frame whose counts are negative, above their limits, or positive with
 * a null array; TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_frame_copy(const tzl_frame* frame, tzl_frame** copy);
/** Releases a frame from tzl_frame_copy, tzl_client_current_frame, tzl_client_next_frame or tzl_client_latest_frame; null is allowed. */
TZL_C_API void TZL_CALL tzl_frame_free(tzl_frame* frame);

/* ---- Model definitions -------------------------------------------------- */

/** One model: its name, the names of its markers and a list of named values. */
typedef struct tzl_model {
    const char* name;                ///< the model's name
    int32_t marker_count;            ///< names in marker_names
    const char* const* marker_names; ///< the names of the model's markers, in order
    int32_t value_count;             ///< entries in value_names and values
    const char* const* value_names;  ///< the values' names ("ID": a rigid body's ID)
    const int32_t* values; ///< values[i] belongs to value_names[i]
} tzl_model;

/** A list of models that the library hands out; release it with tzl_models_free. */
typedef struct tzl_models {
    int32_t count;           ///< 0 to TZL_MAX_MODELS
    const tzl_model* models; ///< count models
} tzl_models;

/** Releases a model list from this library, all its texts with it; null is allowed. */
TZL_C_API void TZL_CALL tzl_models_free(tzl_models* models);

/* ---- Traces ------------------------------------------------------------- */

/** Trace levels: the lower, the more important. */
#define TZL_TRACE_ERROR   1
#define TZL_TRACE_WARNING 2
#define TZL_TRACE_INFO    3
#define TZL_TRACE_DETAIL  4

/**
 * Receives the library's diagnostic messages: on whatever thread traced (an
 * application thread inside a call, a client's or server's thread), possibly
 * from several threads at once.  The text is valid only during the call.
 */
typedef void(TZL_CALL* tzl_trace_fn)(int level, const char* message, void* user);

/**
 * Installs the process-wide trace callback of this library; null drops
 * messages.  Once it returns, the earlier callback is not running on any
 * other thread and is not called again (a call to tzl_set_trace from inside
 * the trace callback does not wait for its own call).  Returns TZL_OK.
 */
TZL_C_API int TZL_CALL tzl_set_trace(tzl_trace_fn fn, void* user);
/** Messages up to this level are delivered; initially TZL_TRACE_WARNING, 0 silences all.  Returns TZL_OK. */
TZL_C_API int TZL_CALL tzl_set_trace_level(int level);

/* ---- Client ------------------------------------------------------------- */

typedef struct tzl_client tzl_client;

/**
 * Starts a client.  local_address is the local interface to use (null or ""
 * chooses the first interface of the computer); server_address is the
 * server's address or host name (null or "": the local address).  The
 * client joins the group, pings the server and starts delivering its frames
 * to the callback installed with tzl_client_on_frame (none at first).
 * Stores the client in *client, or null on failure: TZL_E_ARGUMENT (null
 * client), TZL_E_START, TZL_E_NO_MEMORY; tzl_last_error_text says why (the
 * address that is not this computer's, the name that does not resolve).
 * Without privilege for port 1001
 * the client still starts: requests work, no frames arrive, and a trace
 * says so; tzl_client_receiving tells it apart.
 */
TZL_C_API int TZL_CALL tzl_client_open(const char* local_address, const char* server_address, tzl_client** client);

/**
 * Whether the client can receive frames: TZL_OK once its socket is bound
 * to port 1001 and has joined the group; TZL_E_PERMISSION when the port
 * needs a privilege this process lacks; TZL_E_START when the socket could
 * not be made for another reason (tzl_last_error_text says which); TZL_E_STATE when the
 * client was closed on another thread meanwhile, or when a trace callback
 * asks on the client's own thread before the outcome is known;
 * TZL_E_ARGUMENT for null.  The client makes that socket while
 * tzl_client_open runs, so a call may wait a moment for the outcome.
 */
TZL_C_API int TZL_CALL tzl_client_receiving(tzl_client* client);

/**
 * Installs the frame callback; null fn removes it.  fn and user are always
 * used together.  Once it returns, the earlier callback is not running and
 * is not called again (called from inside that callback, it does not wait
 * for its own call).  TZL_E_ARGUMENT for a null client.
 */
TZL_C_API int TZL_CALL tzl_client_on_frame(tzl_client* client, tzl_frame_fn fn, void* user);

/**
 * Stops the client's threads, closes its sockets and releases it; a request
 * waiting in another thread returns TZL_E_NO_REPLY.  No callback of the
 * client runs after it returns (see "Threads and callbacks").  Null is
 * allowed.
 */
TZL_C_API void TZL_CALL tzl_client_close(tzl_client* client); /* no callback runs after it returns */

/** What the client knows about its server. */
typedef struct tzl_host {
    char name[128];          ///< the host name of the server's address, "" until looked up
    char app_name[128];      ///< the server application's name
    uint8_t app_version[4];  ///< the server application's version
    char address[16];        ///< the server's dotted address
} tzl_host;

/**
 * Fills *host once the server has answered the client's ping (the client
 * pings again until it does); TZL_E_NO_SERVER before, even while its frames
 * arrive.  TZL_E_ARGUMENT for null.
 */
TZL_C_API int TZL_CALL tzl_client_host(tzl_client* client, tzl_host* host);
/**
 * As tzl_client_host, waiting up to timeout_ms milliseconds for the
 * server's answer; TZL_E_NO_SERVER when none came.  host may be null.
 */
TZL_C_API int TZL_CALL tzl_client_wait_host(tzl_client* client, int32_t timeout_ms, tzl_host* host);

/**
 * Writes the dotted local address in use and the dotted server address
 * that requests go to, each into 16 bytes; either pointer may be null.
 * TZL_E_ARGUMENT for a null client.
 */
TZL_C_API int TZL_CALL tzl_client_addresses(tzl_client* client, char local_address[16], char server_address[16]);

/**
 * Requests.  Each sends a request to the server and waits for the reply
 * (a few hundred milliseconds at most).  Requests of one client are served
 * one at a time; each caller gets its own reply.  They may be made from any
 * thread, a frame callback included.  Results besides TZL_OK:
 * TZL_E_ARGUMENT, TZL_E_NO_REPLY, TZL_E_UNRECOGNIZED, TZL_E_OTHER_REPLY,
 * TZL_E_NO_MEMORY.  TZL_E_UNRECOGNIZED means the server answered that it
 * has no answer (for models or the current frame: no request callback, or
 * one that gave no answer); TZL_E_NO_REPLY that no answer came in time.
 */

/** Asks for the model definitions; *models is the caller's (tzl_models_free). */
TZL_C_API int TZL_CALL tzl_client_models(tzl_client* client, tzl_models** models);

/** Asks for the server's current frame; *frame is the caller's (tzl_frame_free). */
TZL_C_API int TZL_CALL tzl_client_current_frame(tzl_client* client, tzl_frame** frame);

/**
 * Sends a text command of at most TZL_MAX_COMMAND characters and copies the
 * reply's bytes into reply (capacity bytes; TZL_MAX_REPLY always suffices).
 * *reply_size gets the reply's full size, also with TZL_E_TOO_SMALL, when
 * only the first capacity bytes were copied.  reply may be null when
 * capacity is 0.  Commands may be sent more than once when a reply is slow,
 * so they should be idempotent.
 */
TZL_C_API int TZL_CALL tzl_client_request(tzl_client* client, const char* command, void* reply, size_t capacity,
                                 size_t* reply_size);

/**
 * Polling.  The client keeps the newest frame it received, so that a
 * program without threads of its own can take frames when it is ready for
 * them.  Both functions work with or without a frame callback, and store an
 * owned copy in *frame (the caller's: tzl_frame_free), with received_ns
 * set.  The client keeps no queue: a frame that a newer one replaced before
 * it was polled is skipped and counted (tzl_client_skipped_frames).  Since 1.1.
 */

/**
 * Waits for a frame newer than the last one this client handed out through
 * tzl_client_next_frame or tzl_client_latest_frame, and stores a copy of the
 * newest in *frame.  timeout_ms: how long to wait in milliseconds, 0 to
 * only look, -1 for no limit.  TZL_E_NO_FRAME when none came in time;
 * TZL_E_STATE when tzl_client_close on another thread ended the wait (it
 * ends it at once); TZL_E_ARGUMENT for null or a timeout below -1;
 * TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_client_next_frame(tzl_client* client, int32_t timeout_ms, tzl_frame** frame);

/**
 * Stores a copy of the newest frame the client received in *frame, without
 * waiting; the same frame again when no newer one came.  TZL_E_NO_FRAME
 * when no frame has arrived yet; TZL_E_ARGUMENT for null; TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_client_latest_frame(tzl_client* client, tzl_frame** frame);

/**
 * The number of frames that arrived after polling began (the first call of
 * tzl_client_next_frame or tzl_client_latest_frame) and were replaced by a
 * newer frame before a poll took them: what a slow poller missed.  0 for a
 * null client.
 */
TZL_C_API uint64_t TZL_CALL tzl_client_skipped_frames(tzl_client* client);

/* ---- Server ------------------------------------------------------------- */

typedef struct tzl_server tzl_server;
/** A request being answered; valid only during the request callback. */
typedef struct tzl_reply tzl_reply;

/** What a client asks a server's request callback for. */
#define TZL_ASK_MODELS 4 /**< the model definitions: answer with tzl_reply_models */
#define TZL_ASK_FRAME  6 /**< the current frame: answer with tzl_reply_frame */

/**
 * Called on the server's command thread for each request of a client, one
 * at a time.  Answer through reply with one of the tzl_reply_* functions;
 * the last answer given counts, and a request left unanswered is answered as
 * unrecognised.  A slow callback delays every other answer of the server.
 */
typedef void(TZL_CALL* tzl_request_fn)(int ask, tzl_reply* reply, void* user);

/**
 * Starts a server on the local interface given as dotted text ("0.0.0.0"
 * for all): it listens on port 1510 of it and sends frames to the group.
 * Returns once both are ready, so frames can be sent at once.  Stores the
 * server in *server, or null on failure: TZL_E_ARGUMENT (null server, or
 * the text is not a dotted address), TZL_E_START (the port is taken, not
 * permitted, or the address is not this computer's), TZL_E_NO_MEMORY;
 * tzl_last_error_text says which.
 */
TZL_C_API int TZL_CALL tzl_server_open(const char* local_address, tzl_server** server);

/**
 * Installs the request callback; null fn removes it (requests are then
 * answered as unrecognised).  Once it returns, the earlier callback is not
 * running and is not called again (called from inside that callback, it
 * does not wait for its own call).  TZL_E_ARGUMENT for a null server.
 */
TZL_C_API int TZL_CALL tzl_server_on_request(tzl_server* server, tzl_request_fn fn, void* user);

/**
 * Encodes the frame and multicasts it to the group, on the calling thread.
 * TZL_E_ARGUMENT for null, TZL_E_ENCODE (nothing sent), TZL_E_SEND,
 * TZL_E_STATE when another thread has closed the server meanwhile.
 */
TZL_C_API int TZL_CALL tzl_server_send_frame(tzl_server* server, const tzl_frame* frame);
/**
 * Multicasts a datagram as it is (for example one read from a capture):
 * its first 4 bytes are the header, whose byte count must match the size.
 * TZL_E_ARGUMENT for null, a size below 4 or above TZL_MAX_DATAGRAM, or a
 * header that does not match the size; TZL_E_SEND.
 */
TZL_C_API int TZL_CALL tzl_server_send_datagram(tzl_server* server, const void* datagram, size_t size);

/**
 * Stops the server's threads, closes its sockets and releases it.  May be
 * called from inside its own request callback: the reply given so far is
 * still sent.  No callback of the server runs after it returns (see
 * "Threads and callbacks").  Null is allowed.
 */
TZL_C_API void TZL_CALL tzl_server_close(tzl_server* server);

/**
 * Answers the request with a frame, with model definitions (count of them,
 * 0 to TZL_MAX_MODELS), or with a datagram as it is (checked as for
 * tzl_server_send_datagram).  The records are only read during the call.
 * TZL_E_ARGUMENT for null; TZL_E_ENCODE, after which the request is
 * answered as unrecognised unless a later answer succeeds; TZL_E_STATE when
 * the reply's callback has returned.
 */
TZL_C_API int TZL_CALL tzl_reply_frame(tzl_reply* reply, const tzl_frame* frame);
TZL_C_API int TZL_CALL tzl_reply_models(tzl_reply* reply, const tzl_model* models, int32_t count);
TZL_C_API int TZL_CALL tzl_reply_datagram(tzl_reply* reply, const void* datagram, size_t size);

/* ---- Datagrams without a network ---------------------------------------- */

/** Datagram kinds, the first two bytes of a datagram (little-endian). */
#define TZL_KIND_PING         0
#define TZL_KIND_PING_REPLY   1
#define TZL_KIND_REQUEST      2
#define TZL_KIND_RESPONSE     3
#define TZL_KIND_ASK_MODELS   4
#define TZL_KIND_MODELS       5
#define TZL_KIND_ASK_FRAME    6
#define TZL_KIND_FRAME        7
#define TZL_KIND_MESSAGE      8
#define TZL_KIND_UNRECOGNIZED 100

/** The kind of a datagram of size bytes, or -1 when it is shorter than its 4-byte header or datagram is null. */
TZL_C_API int TZL_CALL tzl_datagram_kind(const void* datagram, size_t size);

/**
 * Decodes captured frame datagrams.  A decoder keeps its arrays from one
 * datagram to the next, so that a stream of alike frames allocates nothing.
 * One decoder serves one thread at a time.
 */
typedef struct tzl_decoder tzl_decoder;

/** Stores a new decoder in *decoder: TZL_OK, TZL_E_ARGUMENT or TZL_E_NO_MEMORY. */
TZL_C_API int TZL_CALL tzl_decoder_open(tzl_decoder** decoder);
/** Releases a decoder and the view it gave; null is allowed. */
TZL_C_API void TZL_CALL tzl_decoder_free(tzl_decoder* decoder);

/**
 * Decodes one whole datagram (header included) of kind TZL_KIND_FRAME into
 * a view stored in *frame, valid until the decoder's next decode or free.
 * TZL_E_ARGUMENT for null; TZL_E_DECODE for another kind or a datagram that
 * does not decode completely (*frame untouched); TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_decode_frame(tzl_decoder* decoder, const void* datagram, size_t size, const tzl_frame** frame);

/**
 * Decodes one whole datagram of kind TZL_KIND_MODELS into a new model list
 * (*models, the caller's: tzl_models_free).  TZL_E_ARGUMENT, TZL_E_DECODE,
 * TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_decode_models(const void* datagram, size_t size, tzl_models** models);

/**
 * Encode a frame (kind TZL_KIND_FRAME) or count model definitions (kind
 * TZL_KIND_MODELS) into one datagram, header included, as a server sends
 * it.  *size gets the datagram's size; when it exceeds capacity nothing is
 * written and the result is TZL_E_TOO_SMALL (TZL_MAX_DATAGRAM always
 * suffices).  TZL_E_ARGUMENT for null, TZL_E_ENCODE, TZL_E_NO_MEMORY.
 */
TZL_C_API int TZL_CALL tzl_encode_frame(const tzl_frame* frame, void* datagram, size_t capacity, size_t* size);
TZL_C_API int TZL_CALL tzl_encode_models(const tzl_model* models, int32_t count, void* datagram, size_t capacity,
                                size_t* size);

/* ---- Counting a stream's frames ----------------------------------------- */

/**
 * Counts the frame numbers of one stream as they arrive: frames missing,
 * late, repeated, and restarts of the sender, the same way the tools count
 * them.  One counter serves one thread at a time.
 */
typedef struct tzl_frame_counter tzl_frame_counter;

/** What tzl_frame_counter_count says of a frame. */
#define TZL_FRAME_NEWEST    0 /**< newer than every frame before it in this run (a run's first frame too) */
#define TZL_FRAME_LATE      1 /**< older than the newest, its number not seen before: it had been counted missing */
#define TZL_FRAME_DUPLICATE 2 /**< its number has already arrived in this run, or lies too far back to tell */

/** The counts so far.  When the stream is quiet, delivered + missing is what the sender sent. */
typedef struct tzl_frame_counts {
    int64_t received;   /**< every frame counted, duplicates included */
    int64_t delivered;  /**< distinct frames: received minus duplicated */
    int64_t missing;    /**< numbers skipped over that have not arrived (yet) */
    int64_t late;       /**< frames that arrived after a newer one, each taken off missing */
    int64_t duplicated; /**< frames whose number had already arrived in the run */
    int64_t restarts;   /**< runs begun because the numbers fell back: a new sender */
    int64_t gaps;       /**< places where the numbers jumped forward past at least one */
    int32_t newest;     /**< the highest number of the current run (0 before any frame) */
} tzl_frame_counts;

/** Stores a new counter in *counter: TZL_OK, TZL_E_ARGUMENT or TZL_E_NO_MEMORY. */
TZL_C_API int TZL_CALL tzl_frame_counter_open(tzl_frame_counter** counter);
/** Releases a counter; null is allowed. */
TZL_C_API void TZL_CALL tzl_frame_counter_free(tzl_frame_counter* counter);
/**
 * Counts one frame number.  Returns TZL_FRAME_NEWEST, TZL_FRAME_LATE or
 * TZL_FRAME_DUPLICATE (a program that must never pass on an older frame
 * after a newer one passes on only TZL_FRAME_NEWEST), or -1 for a null counter.
 */
TZL_C_API int TZL_CALL tzl_frame_counter_count(tzl_frame_counter* counter, int32_t frame_number);
/** The next frame begins a new run without counting a restart: a replay that starts again.  Null is ignored. */
TZL_C_API void TZL_CALL tzl_frame_counter_new_run(tzl_frame_counter* counter);
/** Stores the counts in *counts: TZL_OK or TZL_E_ARGUMENT. */
TZL_C_API int TZL_CALL tzl_frame_counter_read(const tzl_frame_counter* counter, tzl_frame_counts* counts);

#ifdef __cplusplus
}
#endif

#endif /* TIRZEL_H */
