/*
 * Declares the WinSock-style calls and types over POSIX sockets. SOCKET is a plain int descriptor,
 * INVALID_SOCKET and SOCKET_ERROR are both -1, and the WSA error numbers are what WSAGetLastError
 * reports. WSAStartup must come before socket and gethostbyname.
 */
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// The WinSock calls of the socket transport, on Linux (see README.md).
namespace winsock {

using SOCKET = int;
using WORD = uint16_t;
using DWORD = uint32_t;

constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Error codes from WSAGetLastError; other errno values come back as 10000 plus errno.
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSANOTINITIALISED = 10093;

// Packs low into the low byte, e.g. makeWord(2, 2) is 0x0202.
constexpr WORD makeWord(unsigned low, unsigned high) { return WORD((low & 0xFF) | ((high & 0xFF) << 8)); }

// The text fields hold one byte more than the text, for the terminator.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

int WSAStartup(WORD versionRequested, WSADATA *data);
int WSACleanup();
int WSAGetLastError();

hostent *gethostbyname(const char *name);
SOCKET socket(int family, int type, int protocol);
// SO_RCVTIMEO and SO_SNDTIMEO take a DWORD of milliseconds.
int setsockopt(SOCKET s, int level, int name, const char *value, int length);
int connect(SOCKET s, const sockaddr *address, int length);
int send(SOCKET s, const char *data, int length, int flags);
int recv(SOCKET s, char *data, int length, int flags);
int closesocket(SOCKET s);

} // namespace winsock
