/*
 * Exports UPGRADEAGENT_EXPORT symbols when building the library, imports them otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(UPGRADEAGENT_LIBRARY)
#define UPGRADEAGENT_EXPORT Q_DECL_EXPORT
#else
#define UPGRADEAGENT_EXPORT Q_DECL_IMPORT
#endif
