#pragma once

// What a log line may hold of a text that came from a peer or that carries
// a secret. The one place that decides it, for every log of this code base.
//
// - A peer's text (an answer body, a web socket message): a JSON object or
//   array is logged through a walk of its tree, compact, with the value of
//   every secret name (any type: string, number, array, object) replaced by
//   "***" at any depth, also inside strings that are JSON texts themselves;
//   every other string, member names too, is logged after its escapes are
//   undone, with a URL's user information, the values of secret names in
//   query, form and comma-separated pairs and a credential header's value
//   ("Authorization: ...", "Cookie: ...", to the end of its line) masked.
//   Strings in JSON texts in strings more than 8 deep are logged by their
//   length and kind. Any other text is logged by its length and kind only.
// - A peer's words inside a line of ours (a reason phrase, a close reason,
//   a pong's payload): their length and kind only.
// - An error text that carries a peer's words: those words by length and
//   kind (the ones given, and the peer's part of the error texts of Qt and
//   of the FTP engine known to carry them), the rest masked as a text of
//   ours.
// - A text of ours (a URL, a query, a form body): URLs' user information
//   and secret names' values masked.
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

// A peer's text for a log line (see above), at most maxBytes of it and then
// "... (N bytes in all)".
std::string peerText(std::string_view text, std::size_t maxBytes = kMaxLoggedBytes);

// A peer's words: "[N bytes of KIND]" (text, binary, HTML or XML, unreadable
// JSON), "[nothing]" when empty.
std::string peerWords(std::string_view words);

// A text of ours that may hold secrets: masked whole (a JSON text walked as a
// peer's is, without a length bound).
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

}  // namespace log_mask
