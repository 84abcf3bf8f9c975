/*
 * Chooses export or import linkage for the wizard library's symbols.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QOR_WIZARD_LIBRARY)
#  define QOR_WIZARD_EXPORT Q_DECL_EXPORT
#else
#  define QOR_WIZARD_EXPORT Q_DECL_IMPORT
#endif
