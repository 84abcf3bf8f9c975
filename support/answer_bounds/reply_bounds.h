#pragma once

// The answer bounds (answer_bounds.h) for a QNetworkReply: the final head
// within headMs of the request, then the lowest pace, counted over what goes
// out and what comes in. Qt 5.15 takes an interim head (102) as the final
// one and caps no head: the head's time is what bounds a head that grows.
// Nor can a reply tell a reset from an orderly close, so a body that runs to
// the close may be cut short unseen: callers check what they can (a digest).
//
// breached runs once, in the reply's thread, with the reason; the caller
// aborts the reply there. The watch is a child of the reply.

#include <QString>
#include <QtGlobal>

#include <functional>

class QNetworkReply;

namespace answer_bounds {

// With a cap (>= 0), a body announced or received beyond it breaches too:
// received is what progress reports or the reply holds unread.
void boundReply(QNetworkReply* reply, const std::function<void(const QString& reason)>& breached,
                qint64 cap = -1);

}  // namespace answer_bounds
