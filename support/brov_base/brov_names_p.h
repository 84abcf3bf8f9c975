// The name rule's pieces shared by the path and folder helpers of BrovBase.
#pragma once

#include <QString>

namespace BROV {
namespace names {

// The C0 and C1 controls: U+0085 is a line break, U+009B starts a
// terminal's control sequence. (DEL is left to names.)
inline bool isControl(ushort u)
{
    return u < 0x20 || (u >= 0x80 && u <= 0x9F);
}

inline bool hasControl(const QString& text)
{
    for (const QChar c : text) {
        if (isControl(c.unicode()))
            return true;
    }
    return false;
}

inline constexpr char kControlInName[] = "its name holds a control character (a line break, a tab or the like)";
inline constexpr char kNotWritten[] = ", which is not written into a local file name";
// A backslash is a plain character of a Linux name (archives made elsewhere
// leave them), but every peer of this system reads it as a separator.
inline constexpr char kBackslashInName[] = "its name holds a backslash, which reads as a folder separator";
inline constexpr char kNameTooLong[] = "its name is longer than 255 bytes";
inline constexpr char kNoFileName[] = "it is not the name of a file in its folder";

} // namespace names
} // namespace BROV
