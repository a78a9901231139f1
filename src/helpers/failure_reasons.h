// Why a client or server could not start, in words a user can act on: the
// address, port or name, the reason, and the fix where there is one.  The
// socket reasons are worded by internal/tirzel_reasons.h, which the tools
// print too; the C interface hands these to applications through
// tzl_last_error_text.
//
// Each thread keeps the last failure noted on it, with the errno behind it,
// so that a caller can explain a failed start after the call returned.
#pragma once

#include <cstdint>

namespace tzl {

// The calling thread's last noted failure: "" and 0 before any.
const char* LastFailureText();
int LastFailureNumber();

// Notes a failure on the calling thread.  number is an errno value (0 when
// no system call failed; the resolver's EAI_NONAME for a name that does not
// resolve).
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void NoteFailure(int number, const char* format, ...);

// A socket on address:port (network order; port 0 for any) could not be
// made; socketError in the Windows Sockets numbering (os::LastSocketError).
void NoteSocketFailure(int socketError, uint32_t address, uint16_t port);
// The client could not receive the group's frames on the data port.
void NoteDataPortFailure(int socketError, uint32_t local);
// A server name or local address that does not resolve to an IPv4 address.
void NoteUnresolvedName(const char* role, const char* name);
// A local address that is not dotted IPv4 text.
void NoteNotDotted(const char* text);

}  // namespace tzl
