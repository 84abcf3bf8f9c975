/*
 * Creates the transport objects, switches redirects on WinINet ones, and wraps the socket
 * library's start-up and clean-up.
 */
#include "IWebClient.h"

#include "HttpSocket.h"
#include "WinHttp.h"
#include "WininetHttp.h"

#include "winsock_layer.h"

#include <new>

bool CreateInstance(IWebClientBase **out, int transport)
{
    if (!out)
        return false;
    switch (transport) {
    // The nothrow allocations leave null in *out on failure, so the call then returns false.
    case TRANSPORT_SOCKET:
        *out = new (std::nothrow) CHttpSocket();
        break;
    case TRANSPORT_WININET:
        *out = new (std::nothrow) CWininetHttp();
        break;
    case TRANSPORT_WINHTTP:
        *out = new (std::nothrow) CWinHttp();
        break;
    default:
        *out = nullptr;
    }
    return *out != nullptr;
}

bool SetAutoRedirect(IWebClientBase *client, bool follow)
{
    // Only CWininetHttp objects pass this cast; CWinHttp derives from WebClientCommon<IWinHttp>,
    // not from it, so it gets false.
    auto *wininet = dynamic_cast<CWininetHttp *>(client);
    if (!wininet)
        return false;
    wininet->setAutoRedirect(follow);
    return true;
}

int InitWSASocket()
{
    winsock::WSADATA data;
    return winsock::WSAStartup(winsock::makeWord(2, 2), &data);
}

int UninitWSASocket()
{
    return winsock::WSACleanup();
}
