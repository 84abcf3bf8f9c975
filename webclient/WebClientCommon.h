#pragma once

#include "HttpHeader.h"
#include "IWebClient.h"

#include <new>

// A failure inside an operation; caught at the operation's boundary, where its
// number becomes the object's error number. Number 0 fails without a number.
struct WebClientFailure {
    int code;
};

[[noreturn]] inline void failWith(int code)
{
    throw WebClientFailure{code};
}

// What every transport object holds and the operations they share. Lives
// with its object; used by one thread at a time.
template <typename Interface> class WebClientCommon : public Interface
{
public:
    void SetDownloadCallback(DownloadProgressCallback *callback, int userValue) override
    {
        m_callback = callback;
        m_userValue = userValue;
    }

    int GetErrorCode() override { return m_error; }

    void AddHeader(const char *name, const char *value) override
    {
        if (name && *name && value && *value)
            m_header.addField(name, value);
    }

    int GetHttpCode() override { return m_httpCode; }

protected:
    void report(int state, double total, double done)
    {
        if (m_callback)
            m_callback->OnDownloadProgress(m_userValue, state, total, done);
    }

    // Runs one operation: true when it ran through, false after a failure,
    // whose number (if any) is kept. No exception leaves.
    template <typename Body> bool guarded(Body body)
    {
        try {
            body();
            return true;
        } catch (const WebClientFailure &failure) {
            if (failure.code != HIE_NONE)
                m_error = failure.code;
        } catch (const std::bad_alloc &) {
            m_error = HIE_TOO_LARGE;
        } catch (...) {
            m_error = HIE_OPEN;
        }
        return false;
    }

    int m_httpCode = 0;
    int m_error = HIE_NONE;
    CHttpHeader m_header;
    DownloadProgressCallback *m_callback = nullptr;
    int m_userValue = 0;
};
