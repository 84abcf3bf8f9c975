#pragma once

// What a log line may hold of a text that came from a peer or that carries
// a secret. The one place that decides it, for every log of this code base.
//
// Logs keep only what is known safe:
// - A peer's text (an answer body, a web socket message): a JSON object or
//   array is logged through a walk of its tree, compact. A value (of any
//   type but true, false and null) is written only under a harmless name
//   (isHarmlessName: ids, codes, states, sizes, times, counts) and only when
//   it is short and plain (letters, digits, blanks and "._:+-/,"); the value
//   of a secret name is "***"; every other value, and every member name that
//   is not a plain name, is written by its length and kind ("[120 bytes of
//   URL]"). Any other text is logged by its length and kind only.
// - A peer's words inside a line of ours (a reason phrase, a close reason,
//   a client id, a pong's payload): their length and kind only.
// - An error text that carries a peer's words: those words by length and
//   kind (the ones given, and the peer's part of the error texts of Qt and
//   of the FTP engine known to carry them), the rest as a text of ours.
// - A text of ours (a URL, a query, a form body, a file name): the values of
//   secret names masked ("***") in pairs, JSON members and headers; every
//   URL's user information masked, and its query and fragment (where a
//   peer's link carries its signature) shown as a peer's values are: only
//   under harmless names.
// Every text is read a bounded number of times: percent-encoding is undone
// once, JSON texts inside strings are walked at most three deep, so logging
// costs time in proportion to the text's size.
//
// Plain C++ over UTF-8 (the 3ds Max plug-in links no Qt); log_mask_qt.h has
// the same calls for Qt's strings. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace log_mask {

// The most of a peer's text that goes into one log line (its masked form).
constexpr std::size_t kMaxLoggedBytes = 8192;

// What a masked value becomes.
constexpr const char* kMasked = "***";

// Whether a JSON member, form, query or header name names a secret: one of
// its words ("refresh_token", "newPassword", "x-auth-token", "apiKey"), or
// all of them run together, is a secret's word, compared without case.
bool isSecretName(std::string_view name);

// Whether a name's value is known to be harmless: its last word is an id, a
// code, a state, a size, a time or a count ("jobId", "frame_count", "ret",
// "status", "create_time", "http_code"), and every other word of it is known
// to say only whose it is: one unknown word ("email_code", "session_id",
// "bank_card_num") and the name is not harmless. The same rule for JSON
// members, forms and a URL's query.
bool isHarmlessName(std::string_view name);

// A peer's text for a log line (see above), at most maxBytes of it and then
// "... (N bytes in all)".
std::string peerText(std::string_view text, std::size_t maxBytes = kMaxLoggedBytes);

// A peer's value under a name: as it is when the name is harmless and the
// value plain, "***" under a secret name, else "[N bytes of KIND]".
std::string peerValue(std::string_view name, std::string_view value);

// A peer's words: "[N bytes of KIND]" (text, binary, HTML or XML, unreadable
// JSON), "[nothing]" when empty.
std::string peerWords(std::string_view words);

// A text of ours that may hold secrets: masked whole (see above; a JSON
// text walked without a length bound).
std::string ownText(std::string_view text);

// An error text whose peer's words are `words` (each occurrence, as given)
// and those Qt puts into its error texts (a reason phrase, a status line, a
// header) and the FTP engine into its own (a server's reply, but for its
// code): those by length and kind, the rest as ownText.
std::string errorText(std::string_view text, const std::vector<std::string>& words = {});

// A log line of ours that may hold names (a file name, a path, a name a
// user or a peer gave): as ownText, and each part of a path between "/" and
// "\\" on its own, so "dir/password:x" and "dir/u:pw@host" (a URL whose
// "//" a path's rules folded) are masked too.
std::string nameText(std::string_view text);

// The last step of every log line, after the mask (whatever it decoded):
// C0 controls, DEL and C1 controls as "\xNN", LS and PS as "\uNNNN", so no
// text starts or forges a line. LF too unless keepLineFeeds.
std::string printable(std::string_view text, bool keepLineFeeds = false);

// A text of ours that may span lines, for a log: each of its lines masked by
// nameText and made printable, joined by LF again; a key that ends a line
// ("password:") takes the next line's first word for its value, as in
// nameText. A line break the mask decoded ("%0A") stays escaped.
std::string nameLines(std::string_view text);

}  // namespace log_mask
