#pragma once

#include "qor_messagebox_global.h"

// Empty class kept in the library's interface; it has no effect.
class QOR_MESSAGEBOX_EXPORT qor_messagebox
{
public:
    qor_messagebox();
    ~qor_messagebox();
    qor_messagebox& operator=(const qor_messagebox& other);
};
