/*
 * Exports the library's symbols when it is built and imports them otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(BROV_C_LIBRARY)
#define BROV_C_EXPORT Q_DECL_EXPORT
#else
#define BROV_C_EXPORT Q_DECL_IMPORT
#endif
