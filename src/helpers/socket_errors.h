// The one table of socket errors: every Windows Sockets code the library
// reports, its name, and the POSIX errno values that map onto it (two at
// most; 0 fills an unused place).  diagnostics.cpp builds the names from it
// and the POSIX platform file the errno map, so the two cannot disagree.
// The errno columns are only expanded on POSIX.
//
// Every errno that socket, bind, setsockopt, sendto and recvfrom document
// for UDP over IPv4 has a place here.  ENODEV (a group joined on an
// interface the host does not have) is the address Windows would call not
// available; EPIPE is a send after shutdown.
#pragma once

// X(code, name, errno, errno)
#define TZL_SOCKET_ERRORS(X)                                  \
    X(10004, WSAEINTR, EINTR, 0)                              \
    X(10009, WSAEBADF, EBADF, 0)                              \
    X(10013, WSAEACCES, EACCES, EPERM)                        \
    X(10014, WSAEFAULT, EFAULT, 0)                            \
    X(10022, WSAEINVAL, EINVAL, 0)                            \
    X(10024, WSAEMFILE, EMFILE, ENFILE)                       \
    X(10035, WSAEWOULDBLOCK, EWOULDBLOCK, EAGAIN)             \
    X(10036, WSAEINPROGRESS, EINPROGRESS, 0)                  \
    X(10037, WSAEALREADY, EALREADY, 0)                        \
    X(10038, WSAENOTSOCK, ENOTSOCK, 0)                        \
    X(10039, WSAEDESTADDRREQ, EDESTADDRREQ, 0)                \
    X(10040, WSAEMSGSIZE, EMSGSIZE, 0)                        \
    X(10041, WSAEPROTOTYPE, EPROTOTYPE, 0)                    \
    X(10042, WSAENOPROTOOPT, ENOPROTOOPT, 0)                  \
    X(10043, WSAEPROTONOSUPPORT, EPROTONOSUPPORT, 0)          \
    X(10044, WSAESOCKTNOSUPPORT, ESOCKTNOSUPPORT, 0)          \
    X(10045, WSAEOPNOTSUPP, EOPNOTSUPP, 0)                    \
    X(10046, WSAEPFNOSUPPORT, EPFNOSUPPORT, 0)                \
    X(10047, WSAEAFNOSUPPORT, EAFNOSUPPORT, 0)                \
    X(10048, WSAEADDRINUSE, EADDRINUSE, 0)                    \
    X(10049, WSAEADDRNOTAVAIL, EADDRNOTAVAIL, ENODEV)         \
    X(10050, WSAENETDOWN, ENETDOWN, 0)                        \
    X(10051, WSAENETUNREACH, ENETUNREACH, 0)                  \
    X(10052, WSAENETRESET, ENETRESET, 0)                      \
    X(10053, WSAECONNABORTED, ECONNABORTED, 0)                \
    X(10054, WSAECONNRESET, ECONNRESET, 0)                    \
    X(10055, WSAENOBUFS, ENOBUFS, ENOMEM)                     \
    X(10056, WSAEISCONN, EISCONN, 0)                          \
    X(10057, WSAENOTCONN, ENOTCONN, 0)                        \
    X(10058, WSAESHUTDOWN, ESHUTDOWN, EPIPE)                  \
    X(10059, WSAETOOMANYREFS, ETOOMANYREFS, 0)                \
    X(10060, WSAETIMEDOUT, ETIMEDOUT, 0)                      \
    X(10061, WSAECONNREFUSED, ECONNREFUSED, 0)                \
    X(10062, WSAELOOP, ELOOP, 0)                              \
    X(10063, WSAENAMETOOLONG, ENAMETOOLONG, 0)                \
    X(10064, WSAEHOSTDOWN, EHOSTDOWN, 0)                      \
    X(10065, WSAEHOSTUNREACH, EHOSTUNREACH, 0)                \
    X(10066, WSAENOTEMPTY, ENOTEMPTY, 0)                      \
    X(10067, WSAEPROCLIM, 0, 0)                               \
    X(10068, WSAEUSERS, EUSERS, 0)                            \
    X(10069, WSAEDQUOT, EDQUOT, 0)                            \
    X(10070, WSAESTALE, ESTALE, 0)                            \
    X(10071, WSAEREMOTE, EREMOTE, 0)                          \
    X(10091, WSASYSNOTREADY, 0, 0)                            \
    X(10092, WSAVERNOTSUPPORTED, 0, 0)                        \
    X(10093, WSANOTINITIALISED, 0, 0)                         \
    X(10101, WSAEDISCON, 0, 0)                                \
    X(10102, WSAENOMORE, 0, 0)                                \
    X(10103, WSAECANCELLED, 0, 0)                             \
    X(10104, WSAEINVALIDPROCTABLE, 0, 0)                      \
    X(10105, WSAEINVALIDPROVIDER, 0, 0)                       \
    X(10106, WSAEPROVIDERFAILEDINIT, 0, 0)                    \
    X(10107, WSASYSCALLFAILURE, 0, 0)                         \
    X(10108, WSASERVICE_NOT_FOUND, 0, 0)                      \
    X(10109, WSATYPE_NOT_FOUND, 0, 0)                         \
    X(10110, WSA_E_NO_MORE, 0, 0)                             \
    X(10111, WSA_E_CANCELLED, 0, 0)                           \
    X(10112, WSAEREFUSED, 0, 0)

namespace tzl {
// What any other errno of a failed call is reported as, so that a real
// failure never reads "Socket error 0": a system call that should not have
// failed did.
constexpr int kUnmappedSocketError = 10107;  // WSASYSCALLFAILURE
}  // namespace tzl
