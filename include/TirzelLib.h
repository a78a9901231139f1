/**
 * @file TirzelLib.h
 * TirzelLib: motion-capture frames over UDP/IPv4.
 *
 * A capture application links the server side (TirzelServer): it multicasts
 * frames to 225.1.1.1:1001 and answers clients on command port 1510.
 * A consuming application links the client side (TirzelClient): it pings a
 * server, receives its frames through a callback, and asks for model
 * definitions, the current frame or a text command.
 *
 * This header is plain C++11 and is the library's whole public surface.
 * Nothing crosses it by exception: every member returns a status code or a
 * pointer (null on failure).
 *
 * Addresses.  IPv4 addresses are passed in network byte order, either as an
 * in_addr or as an unsigned long holding the same four bytes.  On LP64
 * systems (64-bit Linux) unsigned long is 8 bytes wide: the four
 * network-order bytes sit in its low 32 bits and the high bits are zero.
 * Ports are passed in host byte order.
 *
 * Unloading.  Once the library has started a thread of its own (a client's
 * or a server's Initialize does), it stays loaded until the process ends:
 * dlclose or FreeLibrary leave its code mapped, since a host-name lookup
 * that no one waits for may still be inside it after its client is gone.
 */
#ifndef TIRZELLIB_H
#define TIRZELLIB_H

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

/** Marks the exported classes: dllexport or dllimport on Windows, default
 *  visibility elsewhere; empty for a static build (TZL_STATIC). */
#if defined(_WIN32)
#if defined(TZL_BUILDING_LIBRARY)
#define TZL_API __declspec(dllexport)
#elif defined(TZL_STATIC)
#define TZL_API
#else
#define TZL_API __declspec(dllimport)
#endif
#else
#define TZL_API __attribute__((visibility("default")))
#endif

/* ---- Protocol constants ------------------------------------------------ */

#define TZL_PING                 0 /**< a client's ping; payload sSender */
#define TZL_PINGREPLY            1 /**< the server's answer to a ping; payload sSender */
#define TZL_REQUEST              2 /**< a text command; payload the NUL-terminated text */
#define TZL_RESPONSE             3 /**< the answer to a text command: no payload or one 4-byte value */
#define TZL_REQUEST_MODELDEF     4 /**< a request for the model definitions */
#define TZL_MODELDEF             5 /**< the model definitions */
#define TZL_REQUEST_FRAMEOFDATA  6 /**< a request for the current frame */
#define TZL_FRAMEOFDATA          7 /**< one frame, multicast to the group or answering a request */
#define TZL_MESSAGESTRING        8 /**< a text message */
#define TZL_UNRECOGNIZED_REQUEST 100 /**< the server has no answer to the request */

#define TZL_COMMAND_PORT     1510 /**< the server's UDP command port */
#define TZL_DATA_PORT        1001 /**< the UDP port frames are multicast to */
#define TZL_MULTICAST_GROUP  "225.1.1.1" /**< the multicast group frames are sent to */
#define TZL_MULTICAST_TTL    2 /**< the time-to-live of multicast frames */

#define TZL_MAX_PAYLOAD      2000 /**< payload bytes of one packet */
#define TZL_MAX_PACKETSIZE   2004 /**< header + payload: the largest datagram */
#define TZL_MAX_NAMELENGTH   128 /**< name fields, NUL included */
#define TZL_MAX_MARKERSETS   20 /**< marker sets in one frame, at most */
#define TZL_MAX_RIGIDBODIES  1000 /**< rigid bodies in one frame, at most */
#define TZL_MAX_MODELS       20 /**< model definitions in one record, at most */

/** Invalid-socket value: all bits set. */
#define TZL_INVALID_SOCKET   (~0u)

/**
 * Result codes that members return besides 0 and -1 (each member's comment
 * says which of them it uses).  -1 is a null or unusable argument, or a
 * member called in the wrong state.
 */
#define TZL_OK                       0
#define TZL_ERR_OTHER_REPLY          1 /**< Request: another kind of reply ended the wait */
#define TZL_ERR_ALREADY_INITIALIZED  1 /**< TirzelClient::Initialize */
#define TZL_ERR_START_FAILED         3 /**< TirzelClient::Initialize: start-up failed */
#define TZL_ERR_NO_SERVER            3 /**< GetHostInfo: no server address is known */
#define TZL_ERR_NO_REPLY             4 /**< Request: no reply came */
#define TZL_ERR_NO_MEMORY            5 /**< CopyFrame: an array could not be allocated */
#define TZL_ERR_UNRECOGNIZED         6 /**< Request: the server did not recognise the command */
#define TZL_ERR_IN_REQUEST_HANDLER  (-2) /**< TirzelServer::Initialize on one of its own threads */

/** Trace levels: the lower, the more important. */
#define TZL_LEVEL_ERROR      1 /**< trace level: an operation failed */
#define TZL_LEVEL_WARNING    2 /**< trace level: something went wrong but work goes on */
#define TZL_LEVEL_INFO       3 /**< trace level: what happened */
#define TZL_LEVEL_DETAIL     4 /**< trace level: every step */

/* ---- Records that cross the boundary ------------------------------------ */

#pragma pack(push, 1)
/** One datagram: the first nDataBytes + 4 bytes go on the wire, little-endian. */
struct sPacket {
    unsigned short iMessage; /**< TZL_* message id */
    unsigned short nDataBytes; /**< payload bytes in use, at most 2000 */
    char Data[TZL_MAX_PAYLOAD]; /**< the payload; only the first nDataBytes are sent */
};

/** Payload of TZL_PING and TZL_PINGREPLY. */
struct sSender {
    char szName[TZL_MAX_NAMELENGTH]; /**< NUL-terminated application name */
    unsigned char Version[4]; /**< the application's version, four numbers */
};
#pragma pack(pop)

/** A marker's position. */
struct sMarker {
    float x; /**< position along x */
    float y; /**< position along y */
    float z; /**< position along z */
};

/** 56 opaque bytes that a marker set carries per entry; copied unchanged. */
struct sExtraEntry {
    unsigned char bytes[56]; /**< the entry's bytes, as sent */
};

/** A named set of markers. */
struct sMarkerSet {
    char szName[TZL_MAX_NAMELENGTH]; /**< NUL-terminated name */
    int nMarkers;                    /**< markers in Markers */
    sMarker* Markers;                /**< nMarkers positions (null when 0) */
    int nExtraEntries;               /**< entries in ExtraEntries */
    sExtraEntry* ExtraEntries;       /**< opaque entries carried unchanged (null when 0) */
};

/** A rigid body: its pose and its markers.  A quaternion of all zeros
 *  means the server does not see the body in this frame. */
struct sRigidBody {
    int ID;           /**< the body's ID, as the model definitions' value "ID" names it */
    float x;          /**< position along x */
    float y;          /**< position along y */
    float z;          /**< position along z */
    float qx;         /**< orientation quaternion, x */
    float qy;         /**< orientation quaternion, y */
    float qz;         /**< orientation quaternion, z */
    float qw;         /**< orientation quaternion, w */
    int nMarkers;     /**< markers in Markers */
    sMarker* Markers; /**< nMarkers positions (null when 0) */
};

/**
 * One frame.  A record starts all zeros.  On the client side every array is
 * null or a heap block owned by the record: release it with
 * TirzelHelper::FreeFrame.  On the server side the application owns the
 * arrays and the encoder only reads them.
 */
struct sFrameOfMocapData {
    int iFrame;                                  /**< the frame number the server gives it */
    int nMarkerSets;                             /**< marker sets in use, 0 to TZL_MAX_MARKERSETS */
    sMarkerSet MarkerSets[TZL_MAX_MARKERSETS];   /**< the first nMarkerSets are in use */
    int nOtherMarkers;                           /**< loose markers in OtherMarkers */
    sMarker* OtherMarkers;                       /**< markers in no set (null when 0) */
    int iCarriedValue;                           /**< passed through untouched */
    int nRigidBodies;                            /**< rigid bodies in use, 0 to TZL_MAX_RIGIDBODIES */
    sRigidBody RigidBodies[TZL_MAX_RIGIDBODIES]; /**< the first nRigidBodies are in use */
};

/** One model definition: a name, the names of its markers and named values. */
struct sModelDef {
    char* szName;       /**< the model's name */
    int nMarkerNames;   /**< names in MarkerNames */
    char** MarkerNames; /**< the names of the model's markers, in order */
    int nNamedValues;   /**< entries in ValueNames and Values */
    char** ValueNames;  /**< the values' names ("ID" names a rigid body's ID) */
    int* Values;        /**< Values[i] belongs to ValueNames[i] */
};

/**
 * Model definitions.  A decoded record (from TirzelClient::GetBodyDefs)
 * belongs to the caller and is released with TirzelHelper::FreeBodyDefs;
 * all its texts point into pRawData.
 */
struct sMocapModels {
    int nModels;                      /**< models in use, 0 to TZL_MAX_MODELS */
    sModelDef Models[TZL_MAX_MODELS]; /**< the first nModels are in use */
    char* pRawData;                   /**< the private copy of the payload every text points into */
};

/** What a client knows about its server. */
struct HostInfo {
    int bAutoConnected;                   /**< 1 once the client has heard from its server, else 0 */
    char hostName[TZL_MAX_NAMELENGTH];    /**< the server's host name, "" until known */
    in_addr hostAddress;                  /**< the server's IPv4 address, network byte order */
    char hostAppName[TZL_MAX_NAMELENGTH]; /**< the server application's name from its ping reply */
    unsigned char hostAppVersion[4];      /**< the server application's version from its ping reply */
};

static_assert(sizeof(sPacket) == 2004, "sPacket is 2004 bytes on the wire");
static_assert(sizeof(sSender) == 132, "sSender is 132 bytes on the wire");
static_assert(sizeof(sMarker) == 12, "sMarker is 12 bytes on the wire");
static_assert(sizeof(sExtraEntry) == 56, "sExtraEntry is 56 bytes on the wire");

/* ---- Callbacks ---------------------------------------------------------- */

/**
 * Called on the client's frame thread with each frame received, one at a
 * time.  The record is the client's and valid only during the call: copy it
 * with TirzelHelper::CopyFrame to keep it.  Frames queue while the handler
 * runs, so a slow handler delays reception (and the socket drops what does
 * not fit).  The handler may call Exit, destroy the client, and make
 * requests (they are answered on the command thread).
 */
typedef void (*TzlFrameHandler)(sFrameOfMocapData* frame);
/**
 * Receives every diagnostic message, on the thread that traced it: an
 * application thread inside a member call, a client's frame thread, its
 * command thread (ping replies, request replies), a host-name lookup
 * thread, or a server thread.  It may be entered from several threads at
 * once.  No library lock is held while it runs, so it may call Exit or
 * destroy the client whose thread traced.
 */
typedef void (*TzlMessageHandler)(int level, char* message);
/** Server side: fills out (iMessage, nDataBytes, payload) for a request in. */
typedef int (*TzlRequestHandler)(sPacket* in, sPacket* out);

class ClientImpl;
class ServerImpl;

/* ---- TirzelServer -------------------------------------------------------- */

/**
 * The server side: multicasts frames to 225.1.1.1:1001 and answers clients
 * on port 1510 of its local address.  Initialize starts its two threads.
 */
class TZL_API TirzelServer {
public:
    /** A server that is not started yet: call Initialize. */
    TirzelServer();
    /**
     * Stops both server threads, closes both sockets; never hangs.  On an
     * application thread it returns once both threads have ended (a
     * request handler in progress finishes first).  It may also run on one
     * of the server's own threads: inside the request handler, or inside
     * the message callback on the listener or the data sender.  That
     * thread cannot wait for itself: the destructor asks both threads to
     * stop and returns, a request handler's reply is still sent, and the
     * last of the two threads to end closes the sockets (port 1510 among
     * them) and frees the server.  Do not touch the server after that call.
     */
    ~TirzelServer();

    /**
     * (Re)starts the server on the interface given as dotted IPv4 text
     * ("0.0.0.0" for all interfaces).  Returns 0; the sockets layer's own
     * error code if it does not start; -1 (with a level-1 trace naming the
     * text) when the text is null or not a dotted address, starting
     * nothing; TZL_ERR_IN_REQUEST_HANDLER (-2) when called on one of the
     * server's own threads (inside the request handler, or inside the
     * message callback on the listener or the data sender), which it would
     * have to wait for, changing nothing.  A thread that cannot be started is
     * traced at level 1; Initialize still returns 0.  Nothing throws, also
     * when memory runs out.
     */
    int Initialize(const char* localAddress);

    /**
     * Encode into a TZL_FRAMEOFDATA / TZL_MODELDEF packet.  Return 0.  When
     * the encoding would not fit the 2000-byte payload, or the record cannot
     * be read safely (a count out of range, a positive count with a null
     * array, a name without its NUL), they return -1 with a level-1 trace,
     * write nothing past the payload and leave the packet as an empty
     * TZL_UNRECOGNIZED_REQUEST.  Such a packet never reaches a client as a
     * frame or as definitions: sent with SendPacket, clients drop it; left
     * as a request handler's reply, it answers the request as unrecognised.
     * They use no server state.
     */
    int BuildPacket_FrameOfMocapData(sFrameOfMocapData* frame, sPacket* packet);
    /** Encodes model definitions into packet, as BuildPacket_FrameOfMocapData does a frame. */
    int BuildPacket_MocapModelDefintions(sMocapModels* models, sPacket* packet);

    /**
     * Multicasts nDataBytes + 4 bytes of the packet to 225.1.1.1:1001 on the
     * caller's thread.  Returns the bytes sent; 0 when there is no data
     * socket yet (before Initialize, before the data sender has made it, or
     * when it could not be made); -1 when the send fails (reported at level
     * 1 as a socket error, and a line on standard output), or (with a
     * level-1 trace, sending nothing) when packet is null or nDataBytes
     * exceeds 2000.  May be called from the request handler.
     */
    int SendPacket(sPacket* packet);

    /**
     * Installs the handler for TZL_REQUEST_MODELDEF / _FRAMEOFDATA; null
     * removes it.  The handler runs on the server's command listener thread,
     * one request at a time, and no library lock is held while it runs.  The
     * out packet starts as an empty TZL_UNRECOGNIZED_REQUEST; whatever the
     * handler leaves in it is the one reply.  A slow handler delays every
     * other answer of the server.  From inside it, SendPacket and the
     * destructor may be called; Initialize returns -2.  The server never
     * answers a TZL_UNRECOGNIZED_REQUEST, nor a datagram from its own
     * address and command port.
     */
    int SetRequestHandlerFunc(TzlRequestHandler handler);

private:
    /** A server owns its sockets and threads: it cannot be copied or assigned. */
    TirzelServer(const TirzelServer&) = delete;
    TirzelServer& operator=(const TirzelServer&) = delete;
    ServerImpl* impl;
};

/* ---- TirzelClient -------------------------------------------------------- */

/**
 * Member calls from several threads at once are safe.  Initialize and Exit
 * are serialised with each other; requests (GetBodyDefs, Request,
 * GetCurrentFrame) are serialised too, one outstanding at a time, and each
 * caller gets its own reply.
 *
 * Requests carry no id.  The client counts the copies of each request it
 * sends and drops as many late replies as copies are still unanswered, so a
 * reply owed to an earlier request is not taken as a later one's answer; it
 * sends a copy again only when the round trips measured so far make an
 * answer unlikely (at first after 20 ms, doubling, at most 1 s apart).  A
 * reply the network duplicated, or one later than the round trips seen, can
 * still answer a later request, and a command may reach the server more
 * than once: keep commands idempotent.  An unanswered ping is sent again
 * until the server answers.
 */
class TZL_API TirzelClient {
public:
    TirzelClient();
    /**
     * Performs Exit when still initialised; a waiting request returns its
     * failure value.  Never waits for a host-name lookup.  On an
     * application thread it waits as Exit does, so that no handler of the
     * client runs once it has returned.  May run inside the frame handler
     * or the message callback: it then waits for no reader, and the client
     * is released once that call returns.
     */
    ~TirzelClient();

    /**
     * Starts the client.  myAddress (local interface) may be null or "";
     * "" is replaced by the chosen address.  serverAddress "" is replaced by
     * the local address.  Both are written back into, so pass writable
     * arrays of at least 16 bytes, never string literals:
     *     char local[16] = "", server[16] = "";
     *     client.Initialize(local, server);
     * Returns 0; 1 when already initialised; 3 when start-up fails (a null
     * serverAddress included), when called from a callback of this client
     * while it is stopped or starting, or when the client is destroyed
     * while it starts.  Without privilege for port 1001 it still returns 0:
     * requests work, no frames arrive, and a level-1 trace says what to do.
     */
    int Initialize(char* myAddress, char* serverAddress);

    /**
     * Stops both reader threads and closes the sockets.  Returns 0, or -1
     * when not initialised.  A waiting request returns its failure value.
     * Waits for a handler call in progress, never for a host-name lookup.
     * On an application thread (any thread but the client's two readers)
     * it returns only when no handler or callback of the client's readers
     * runs any more: while another thread starts or stops the client it
     * waits for that first, and it waits for a reader that stopped the
     * client from inside its own callback; it returns -1 when it was not
     * the call that stopped the client.  On the client's reader threads,
     * inside the frame handler or the message callback, it never waits for
     * a thread that may be waiting for it: it does not wait for its own
     * thread, which ends as soon as the callback returns, and it returns -1
     * at once while another thread stops the client or restarts it.
     * Initialize from inside such a callback returns 3, since the thread
     * cannot wait for its own end.
     */
    int Exit();

    /** Null installs the do-nothing handler. */
    int SetDataHandlerFunc(TzlFrameHandler handler);
    /** Stored only; diagnostics go through TirzelHelper::SetErrorMsgHandlerFunc. */
    int SetErrorMsgHandlerFunc(TzlMessageHandler handler);
    /** Stored only; the threshold is TirzelHelper::User_VerbosityLevel. */
    int SetVerbosityLevel(int level);

    /** 0 and a consistent copy; 3 when no server address is known; -1 for null. */
    int GetHostInfo(HostInfo* info);

    /**
     * Asks for the model definitions.  The record returned belongs to the
     * caller (TirzelHelper::FreeBodyDefs) and is never handed out twice.
     * Null when no TZL_MODELDEF reply arrives, or the client stops meanwhile.
     */
    sMocapModels* GetBodyDefs();

    /**
     * Sends a text command (at most 1999 characters).  Returns 0 with
     * *response / *nResponseBytes set to the TZL_RESPONSE payload, which
     * stays valid until the calling thread's next request of this client
     * or until the client stops (Exit, destruction);
     * 4 as well when the client stops meanwhile; 6 when the server did
     * not recognise it; 4 when no reply came; 1 when another kind of reply
     * ended the wait; -1 (sending nothing) for a null argument or a longer
     * text.  *response is null for every result but 0.
     */
    int Request(const char* command, void** response, int* nResponseBytes);

    /**
     * Asks for the current frame.  The record returned is the client's own
     * copy of the reply: valid until the calling thread's next
     * GetCurrentFrame of this client or until the client stops; copy it
     * with TirzelHelper::CopyFrame to keep it.  Null when no frame came (an
     * unrecognised request, another kind of reply, no reply, or the client
     * stopped meanwhile).
     */
    sFrameOfMocapData* GetCurrentFrame();

private:
    /** A client owns its sockets and threads: it cannot be copied or assigned. */
    TirzelClient(const TirzelClient&) = delete;
    TirzelClient& operator=(const TirzelClient&) = delete;
    ClientImpl* impl;
};

/* ---- TirzelHelper -------------------------------------------------------- */

/**
 * Process-wide utilities.  Addresses are IPv4 in network byte order (the
 * first number of the dotted text is the byte at the lowest address), held
 * in an in_addr or in the low 32 bits of an unsigned long; ports are in host
 * byte order.  Sockets are the library's unsigned int handles, all bits set
 * (TZL_INVALID_SOCKET) when there is none.  Nothing here throws.
 */
class TZL_API TirzelHelper {
public:
    /** Highest trace level delivered; initially 2.  0 or less silences all. */
    static int User_VerbosityLevel;

    /**
     * Installs the process-wide message handler; null drops messages.
     * Returns 0.  The handler is called on whatever thread produced the
     * message (the application's, a client reader, a lookup, a server
     * thread), possibly from several at once; the text is valid only during
     * the call.
     */
    static int SetErrorMsgHandlerFunc(TzlMessageHandler handler);
    /** Delivers the text unchanged when level <= User_VerbosityLevel and a handler is installed. */
    static void TraceMessage(int level, char* message);
    /**
     * Writes the Windows Sockets name of code (for example "WSAEADDRINUSE"
     * for 10048), or "Unknown socket error" for any other value; the buffer
     * must hold at least 23 bytes.
     */
    static void GetSocketError(int code, char* buffer);
    /**
     * Reports the calling thread's last socket error at level 1 as
     * "Socket error %d: %s" and returns its code.  POSIX errno values are
     * mapped onto Windows Sockets codes; an errno without one is reported as
     * 10107 (WSASYSCALLFAILURE), so a real failure never reads 0.
     */
    static int ProcessSocketError();

    /** Fills the four bytes with the library's version (1, 0, 0, 0); returns 0. */
    static int TirzelVersion(unsigned char version[4]);
    /** Starts the sockets layer once per process (a no-op on POSIX); 0 or the layer's error code. */
    static int InitializeWinsock();
    /**
     * Converts a host name (first character a letter: looked up, the first
     * IPv4 address wins) or numeric text (read as inet_aton reads it:
     * "127.0.0.1", "127.1", "0x7f.0.0.1", a trailing space or newline
     * allowed; no reverse lookup) into *address.  Null or "" gives
     * 255.255.255.255.  Returns 0, or -1 leaving *address untouched.
     */
    static int ConvertToIPAddress(const char* name, in_addr* address);
    /**
     * Fills addresses with at most capacity IPv4 addresses of the computer's
     * name, in the resolver's order.  Returns how many, or -1 when the name
     * cannot be looked up.  GetIPs is the same.
     */
    static int GetAllOfMyAddresses(unsigned long addresses[], int capacity);
    /** The same as GetAllOfMyAddresses. */
    static int GetIPs(unsigned long* addresses, int capacity);
    /** Writes "a.b.c.d" (text holds 16 bytes) and returns its length, 7 to 15. */
    static int IPAddress_LongToString(unsigned long address, char* text);
    /**
     * Reads four decimal numbers "%d.%d.%d.%d" (white space and a sign may
     * precede each; anything after the fourth, a trailing newline included,
     * is ignored), each 0 to 255, stores the address and returns it as an
     * int.  -1, leaving *address untouched, for anything else.  Beware:
     * "255.255.255.255" also returns -1, since that is its value as an int;
     * only the stored address tells it from a failure.
     */
    static int IPAddress_StringToLong(const char* text, unsigned long* address);
    /**
     * A UDP socket bound to address (0: every interface) and port (0: any
     * free one), with broadcast sends allowed.  TZL_INVALID_SOCKET after a
     * level-1 socket error report.
     */
    static unsigned int Socket_CreateForBroadcasting(unsigned long address, unsigned short port);
    /**
     * A UDP socket that receives the group on port, with membership taken on
     * the local interface, hop limit 2 and a 1 MiB receive buffer (a level-2
     * "ReceiveBuffer size = %d" when the system grants another size).
     * TZL_INVALID_SOCKET after a level-1 report when the bind or the join fails.
     */
    static unsigned int Socket_CreateLargeMultiCast(in_addr local, int port, in_addr group);
    /**
     * Sends length bytes of data as one datagram.  Returns the bytes sent; 0,
     * sending nothing, on TZL_INVALID_SOCKET; -1 after a line on standard
     * output and a level-1 report when the send fails.
     */
    static int SendToAddress(unsigned int socket, unsigned short port, in_addr destination,
                             const char* data, int length);
    /** As SendToAddress, to 255.255.255.255 and without the line on standard output. */
    static int Broadcast(unsigned int socket, unsigned short port, const char* data, int length);

    /**
     * Copies the whole frame (names, markers, extra entries, other markers,
     * carried value, rigid bodies) into destination, reusing its arrays.
     * 0; TZL_ERR_NO_MEMORY (5) on allocation failure (destination released);
     * -1, touching nothing, for a null record or a source with an
     * out-of-range count.
     */
    static int CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination);
    /** Releases every array of the record and clears it. 0, or -1 for null. */
    static int FreeFrame(sFrameOfMocapData* frame);
    /** Releases a decoded model-definitions record; null is allowed. Returns 0. */
    static int FreeBodyDefs(sMocapModels* models);

private:
    static TzlMessageHandler CB_ErrorMsgHandler;
    static bool bWinsockInitialized;
};

/* ---- SpaceTime ----------------------------------------------------------- */

/** x of an empty sample: the float nearest 9999.999 (bits 0x461C3FFF). */
const float EmptySample = 9999.999f;

/** One sample of a SpaceTime buffer, 32 bytes. */
struct sSample {
    float x;                    /**< first component; EmptySample here marks the whole sample empty */
    float y;                    /**< second component */
    float z;                    /**< third component */
    unsigned char reserved[20]; /**< carried with the sample, never interpreted */
};

/**
 * A buffer of samples of fixed size for applications: a 316-byte header
 * block and an owned array of nSamples samples.  No member reports errors.
 */
class TZL_API SpaceTime {
public:
    /** An object without samples: nSamples 0, no array. */
    SpaceTime();
    /** Every byte zero, then nSamples empty samples; no samples when nSamples is
     *  below 1 or the array cannot be made. */
    explicit SpaceTime(int nSamples);
    ~SpaceTime();
    /** Deep copies: each object owns its own sample array. */
    SpaceTime(const SpaceTime& other);
    /** Deep copy: this object's array becomes a copy of the other's. */
    SpaceTime& operator=(const SpaceTime& other);

    /** Zeroes Header and marks every sample empty (x = EmptySample); y, z and
     *  the reserved bytes keep their values. */
    void Clear();
    /** Copies Header and the first min(nSamples, source->nSamples) samples
     *  from source; this object keeps its own array and nSamples. */
    void Copy(SpaceTime* source);
    /** nBuffers objects of nSamples each; release with delete[]. Null on failure. */
    static SpaceTime* Create(int nSamples, int nBuffers);

    unsigned char Header[316]; /**< cleared and copied, never looked into */
    int nSamples;              /**< samples in Samples */
    sSample* Samples;          /**< the owned array (null with nSamples 0) */
};

#endif /* TIRZELLIB_H */
