/*
 * Trivial members of the empty class; assignment copies nothing and returns itself.
 */
#include "qor_messagebox.h"

qor_messagebox::qor_messagebox() = default;

qor_messagebox::~qor_messagebox() = default;

qor_messagebox& qor_messagebox::operator=(const qor_messagebox&)
{
    return *this;
}
