/*
 * Exports the library's classes when building it, imports them otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(QOR_UPDATE_LIBRARY)
#define QOR_UPDATE_EXPORT Q_DECL_EXPORT
#else
#define QOR_UPDATE_EXPORT Q_DECL_IMPORT
#endif
