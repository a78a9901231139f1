// Windows build of the tests: the POSIX socket names come from Windows Sockets.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
