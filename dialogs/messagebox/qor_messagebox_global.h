/*
 * Exports the dialog's symbols when building the library and imports them otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QOR_MESSAGEBOX_LIBRARY)
#  define QOR_MESSAGEBOX_EXPORT Q_DECL_EXPORT
#else
#  define QOR_MESSAGEBOX_EXPORT Q_DECL_IMPORT
#endif
